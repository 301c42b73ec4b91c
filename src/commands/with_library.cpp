#include "commands/with_library.hpp"

#include "io/runtime.hpp"

#include <cassert>
#include <cstdint>
#include <exception>
#include <future>
#include <string>
#include <vector>

namespace tessalytack::commands::detail {
namespace {

using error::CommandError;

// Called inside a catch block.
std::string failure_text(std::string_view what = "the library step") {
  try {
    throw;
  } catch (const std::exception& failure) {
    return std::string(what) + " failed: " + failure.what();
  } catch (...) {
    return std::string(what) + " failed";
  }
}

// Leaves no transaction open behind a step that threw; false when the connection could not be
// brought back, so nobody may use it again.
bool back_to_clean(db::Connection& connection) {
  if (!connection.in_transaction())
    return true;
  (void)connection.execute_batch("ROLLBACK");
  return !connection.in_transaction();
}

// Entries appended by a step that threw describe changes that were rolled back.
void take_back_entries_after(library::UndoJournal& journal, std::int64_t counter) {
  std::vector<std::int64_t> numbers;
  for (const library::JournalEntry& entry : journal.entries())
    if (entry.number > counter)
      numbers.push_back(entry.number);
  for (std::int64_t number : numbers)
    journal.remove(number);
}

// `library` is the executor of the library's steps; without one the step goes to the blocking
// pool of the runtime whose task runs the caller.
std::optional<CommandError> run_and_wait(const io::Serial* library,
                                         std::move_only_function<std::optional<CommandError>()> body) {
  // A library body already runs as the library's step: its work is that step.
  if (library && library->running_here())
    return body();
  // A step that waited for another step could hold the last pool thread that one needs.
  assert(!io::Runtime::on_blocking_pool());
  io::Runtime* runtime = io::Runtime::here();
  // Steps are awaited by command bodies, which run as the runtime's tasks.
  assert(library || runtime);
  if (!library && !runtime)
    return body();
  std::promise<std::optional<CommandError>> promise;
  std::future<std::optional<CommandError>> done = promise.get_future();
  auto step = [promise = std::move(promise), body = std::move(body)]() mutable { promise.set_value(body()); };
  if (library)
    library->run(std::move(step));
  else
    runtime->run_blocking(std::move(step));
  try {
    return done.get();
  } catch (const std::future_error&) {
    // The step was dropped without running: the program is ending.
    return error::error_from_join("the library step was cancelled");
  }
}

} // namespace

void stop_writes_if_moved(db::Connection& connection) {
  if (db::file_has_moved(connection))
    (void)connection.execute_batch("PRAGMA query_only = 1");
}

std::optional<CommandError> file_error(const db::Connection& connection) {
  if (db::file_has_moved(connection))
    return error::command_error_new(error::ErrorCode::read_only, error::ErrorDetail::library_file_moved,
                                    "The library file was removed or replaced while the program ran: " +
                                        db::file_name(connection));
  if (db::file_read_only(connection))
    return error::command_error_new(error::ErrorCode::read_only, error::ErrorDetail::library_not_writable,
                                    "The library file cannot be written: " + db::file_name(connection));
  return std::nullopt;
}

std::optional<CommandError> run_plain_step(std::move_only_function<void()> operation) {
  return run_and_wait(nullptr, [operation = std::move(operation)]() mutable -> std::optional<CommandError> {
    try {
      operation();
      return std::nullopt;
    } catch (...) {
      return error::error_from_join(failure_text("the blocking step"));
    }
  });
}

namespace {

// One library step's work with the connection lock held, let go before this returns.
std::optional<CommandError> on_connection(library_db::DbState& state,
                                          std::move_only_function<void(db::Connection&)>& operation) {
  auto connection = state.conn();
  if (!connection)
    return error::error_from_poisoned_lock(connection.error());
  try {
    operation(**connection);
    return std::nullopt;
  } catch (...) {
    std::string text = failure_text();
    if (!back_to_clean(**connection))
      connection->poison();
    return error::error_from_join(std::move(text));
  }
}

} // namespace

std::optional<CommandError> run_library_step(std::shared_ptr<library_db::DbState> state,
                                             std::move_only_function<void(db::Connection&)> operation) {
  const io::Serial steps = state->steps();
  return run_and_wait(&steps, [state = std::move(state), operation = std::move(operation)]() mutable {
    return on_connection(*state, operation);
  });
}

void start_library_step(std::shared_ptr<library_db::DbState> state,
                        std::move_only_function<void(db::Connection&)> operation,
                        std::move_only_function<void(std::optional<CommandError>)> then) {
  const io::Serial steps = state->steps();
  steps.run([state = std::move(state), operation = std::move(operation), then = std::move(then)]() mutable {
    std::optional<CommandError> failed = on_connection(*state, operation);
    then(std::move(failed));
  });
}

std::optional<CommandError>
run_journal_step(std::shared_ptr<library_db::DbState> state,
                 std::move_only_function<void(library::UndoJournal&, db::Connection&)> operation) {
  const io::Serial steps = state->steps();
  return run_and_wait(
      &steps, [state = std::move(state), operation = std::move(operation)]() mutable -> std::optional<CommandError> {
        auto connection = state->conn();
        if (!connection)
          return error::error_from_poisoned_lock(connection.error());
        auto journal = state->journal();
        if (!journal)
          return error::error_from_poisoned_lock(journal.error());
        const std::int64_t counter = (*journal)->counter();
        try {
          operation(**journal, **connection);
          return std::nullopt;
        } catch (...) {
          std::string text = failure_text();
          take_back_entries_after(**journal, counter);
          if (!back_to_clean(**connection))
            connection->poison();
          return error::error_from_join(std::move(text));
        }
      });
}

} // namespace tessalytack::commands::detail
