// How a command body does its database work: as one step on the library connection's serial
// executor over the database state, which the body awaits; a body that already runs as the
// library's step (library_task, journal_task) runs it in place. Called from task bodies and library
// bodies, never from the main thread or from another step. Lock order: the connection, then the
// journal.
//
// A step that throws does not spoil the library for the rest of the run: its transaction is
// rolled back, its journal entries are taken back, and only its own call fails with `internal`.
// The lock is left poisoned only when the connection cannot be brought back to a clean state.
#pragma once

#include "db/connection.hpp"
#include "db/file_facts.hpp"
#include "error/command_error.hpp"
#include "error/sqlite_error.hpp"
#include "library/journal/undo_journal.hpp"
#include "library_db/db_state.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessalytack::commands {

namespace detail {

// Runs `operation` as a library step with the connection lock held and waits for it; the error
// when the lock is poisoned, the operation threw, or the step was dropped unrun.
[[nodiscard]] std::optional<error::CommandError>
run_library_step(std::shared_ptr<library_db::DbState> state, std::move_only_function<void(db::Connection&)> operation);
// The same with the journal lock taken after the connection lock.
[[nodiscard]] std::optional<error::CommandError>
run_journal_step(std::shared_ptr<library_db::DbState> state,
                 std::move_only_function<void(library::UndoJournal&, db::Connection&)> operation);

// Queues `operation` as a library step and calls `then` on the library executor once the lock is
// let go, with the error as run_library_step gives it; `then` is destroyed uncalled when the step
// is dropped unrun.
void start_library_step(std::shared_ptr<library_db::DbState> state,
                        std::move_only_function<void(db::Connection&)> operation,
                        std::move_only_function<void(std::optional<error::CommandError>)> then);

// Runs `operation` on the blocking pool and waits for it; the error when it threw or was dropped.
[[nodiscard]] std::optional<error::CommandError> run_plain_step(std::move_only_function<void()> operation);

template <class T> struct StepResult;
template <class T, class E> struct StepResult<std::expected<T, E>> { using Value = T; };

template <class T>
std::expected<T, error::CommandError> as_command_result(std::expected<T, error::CommandError> result) {
  return result;
}
template <class T> std::expected<T, error::CommandError> as_command_result(std::expected<T, db::DbError> result) {
  return error::from_sqlite_result(std::move(result));
}

// A library file removed or replaced since the open takes no more writes: nobody could reach
// them again. Reads still see what the connection holds. Before each step.
void stop_writes_if_moved(db::Connection& connection);

// A write refused because of the file itself says so and where the file is; the same code from a
// library made query-only after a damage check keeps its record.
[[nodiscard]] std::optional<error::CommandError> file_error(const db::Connection& connection);
template <class T> std::expected<T, error::CommandError> with_file_truth(std::expected<T, error::CommandError> result,
                                                                         const db::Connection& connection) {
  if (!result && result.error().code == error::ErrorCode::read_only)
    if (auto truth = file_error(connection))
      return std::unexpected(std::move(*truth));
  return result;
}

} // namespace detail

// Runs step(connection) as one library step and answers what it answers; a database failure
// becomes the error record by the SQLite mapping. The step must answer std::expected with
// CommandError or db::DbError.
template <class Step> [[nodiscard]] auto with_library(std::shared_ptr<library_db::DbState> state, Step step)
    -> std::expected<typename detail::StepResult<std::invoke_result_t<Step&, db::Connection&>>::Value,
                     error::CommandError> {
  using Value = typename detail::StepResult<std::invoke_result_t<Step&, db::Connection&>>::Value;
  std::optional<std::expected<Value, error::CommandError>> answer;
  // The caller waits for the step, so the step may write into the caller's frame.
  if (auto failed = detail::run_library_step(std::move(state), [&](db::Connection& connection) {
        detail::stop_writes_if_moved(connection);
        answer.emplace(detail::with_file_truth(detail::as_command_result(step(connection)), connection));
      }))
    return std::unexpected(std::move(*failed));
  return std::move(*answer);
}

// The same without waiting, for a body that answers later: step(connection) runs as one library
// step and then(answer) follows on the library executor once the lock is let go. Nothing is
// called when the step is dropped unrun because the program ends.
template <class Step, class Then>
void with_library_then(std::shared_ptr<library_db::DbState> state, Step step, Then then) {
  using Value = typename detail::StepResult<std::invoke_result_t<Step&, db::Connection&>>::Value;
  auto answer = std::make_shared<std::optional<std::expected<Value, error::CommandError>>>();
  detail::start_library_step(
      std::move(state),
      [answer, step = std::move(step)](db::Connection& connection) mutable {
        detail::stop_writes_if_moved(connection);
        answer->emplace(detail::with_file_truth(detail::as_command_result(step(connection)), connection));
      },
      [answer, then = std::move(then)](std::optional<error::CommandError> failed) mutable {
        if (failed)
          return then(std::expected<Value, error::CommandError>(std::unexpect, std::move(*failed)));
        then(std::move(**answer));
      });
}

// The same for bookmark writes that record undo entries: step(journal, connection).
template <class Step> [[nodiscard]] auto with_library_and_journal(std::shared_ptr<library_db::DbState> state, Step step)
    -> std::expected<
        typename detail::StepResult<std::invoke_result_t<Step&, library::UndoJournal&, db::Connection&>>::Value,
        error::CommandError> {
  using Value = typename detail::StepResult<std::invoke_result_t<Step&, library::UndoJournal&, db::Connection&>>::Value;
  std::optional<std::expected<Value, error::CommandError>> answer;
  if (auto failed =
          detail::run_journal_step(std::move(state), [&](library::UndoJournal& journal, db::Connection& connection) {
            detail::stop_writes_if_moved(connection);
            answer.emplace(detail::with_file_truth(detail::as_command_result(step(journal, connection)), connection));
          }))
    return std::unexpected(std::move(*failed));
  return std::move(*answer);
}

// A step that takes its own locks, or none (a file, the feed cache), run the same way: on the
// blocking pool, awaited, an exception answering `internal`. `step()` answers std::expected.
template <class Step> [[nodiscard]] auto run_step(Step step)
    -> std::expected<typename detail::StepResult<std::invoke_result_t<Step&>>::Value, error::CommandError> {
  using Value = typename detail::StepResult<std::invoke_result_t<Step&>>::Value;
  std::optional<std::expected<Value, error::CommandError>> answer;
  if (auto failed = detail::run_plain_step([&] { answer.emplace(detail::as_command_result(step())); }))
    return std::unexpected(std::move(*failed));
  return std::move(*answer);
}

} // namespace tessalytack::commands
