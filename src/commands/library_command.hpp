// Declaring a command whose body works on the library connection and answers a BodyResult (its
// JSON value and the events its work caused, commands/body_answer.hpp):
//
//   BodyResult get_bookmarks(db::Connection& connection, const records::BookmarkQuery& query);
//   library_task<get_bookmarks, "query">("get_bookmarks"),
//   BodyResult trash_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id);
//   journal_task<trash_bookmark, "id">("trash_bookmark"),
//   BodyResult empty_trash(library_db::CommitEffects& effects, db::Connection& connection);
//   library_task<empty_trash>("empty_trash"),
//
// A library_task body that takes the after-commit effects first gets the state's own.
//
// The command takes the database state as its first parameter `state`, then the JSON arguments
// named in order (camelCase keys). Texts, spans and optional texts are read as strings, vectors and
// optional strings and handed to the body as views. The body runs as one library step with the
// connection lock held (and the journal lock after it for journal_task); its events are sent once
// the locks are let go, before the answer.
#pragma once

#include "commands/body_answer.hpp"
#include "commands/command.hpp"
#include "commands/with_library.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::commands {

namespace detail {

// How an argument is kept between its reading and the body's call.
template <class T> struct Stored { using Type = T; };
template <> struct Stored<std::string_view> { using Type = std::string; };
template <> struct Stored<std::optional<std::string_view>> { using Type = std::optional<std::string>; };
template <class E> struct Stored<std::span<const E>> { using Type = std::vector<E>; };
template <class T> using StoredArgument = typename Stored<std::remove_cvref_t<T>>::Type;

enum class Holds : std::uint8_t { connection, journal_and_connection };

template <Holds H, class F> struct LibraryBodyOf;
template <class... Args> struct LibraryBodyOf<Holds::connection, BodyResult (*)(db::Connection&, Args...)> {
  using Arguments = std::tuple<StoredArgument<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
  static constexpr bool takes_effects = false;
};
template <class... Args>
struct LibraryBodyOf<Holds::connection, BodyResult (*)(library_db::CommitEffects&, db::Connection&, Args...)> {
  using Arguments = std::tuple<StoredArgument<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
  static constexpr bool takes_effects = true;
};
template <class... Args>
struct LibraryBodyOf<Holds::journal_and_connection, BodyResult (*)(library::UndoJournal&, db::Connection&, Args...)> {
  using Arguments = std::tuple<StoredArgument<Args>...>;
  static constexpr std::size_t arity = sizeof...(Args);
  static constexpr bool takes_effects = false;
};

template <Holds H, auto Body, ParameterName... Names> struct LibraryBound {
  using Traits = LibraryBodyOf<H, decltype(Body)>;
  static_assert(Traits::arity == sizeof...(Names), "one name for each argument of the body");

  static constexpr std::array<std::string_view, sizeof...(Names) + 1> parameters{"state", Names.view()...};
  static constexpr std::array<StateNeed, 1> states{StateNeed{"state", &registered<library_db::DbState>}};
  static constexpr std::array<std::string_view, sizeof...(Names)> arguments{Names.view()...};

  static void spawn(Call call, const App& app) {
    // The state first, for the executor of its steps; then straight onto that executor: no thread
    // waits for the step.
    Slot<std::shared_ptr<library_db::DbState>> state;
    if (!fill(state, "state", call, app))
      return;
    std::shared_ptr<library_db::DbState> held = state.take();
    const io::Serial steps = held->steps();
    steps.run([call = std::move(call), &app, held = std::move(held)]() mutable {
      try {
        read_and_run(call, app, std::move(held), std::make_index_sequence<sizeof...(Names)>{});
      } catch (...) {
        call.reply.reject(error::command_error_record(error_from_exception(std::current_exception())));
      }
    });
  }

private:
  template <std::size_t... I> static void
  read_and_run(Call& call, const App& app, std::shared_ptr<library_db::DbState> state, std::index_sequence<I...>) {
    std::tuple<Slot<std::tuple_element_t<I, typename Traits::Arguments>>...> slots;
    if (!(fill(std::get<I>(slots), parameters[I + 1], call, app) && ...))
      return;
    std::expected<Answer, error::CommandError> outcome;
    const std::shared_ptr<library_db::DbState> kept = state;
    if constexpr (H == Holds::connection && Traits::takes_effects) {
      // The step holds the state for as long as it runs, so its effects outlive the call.
      library_db::CommitEffects& effects = state->effects();
      outcome = with_library(std::move(state), [&](db::Connection& connection) {
        return Body(effects, connection, *std::get<I>(slots).value...);
      });
    } else if constexpr (H == Holds::connection)
      outcome = with_library(
          std::move(state), [&](db::Connection& connection) { return Body(connection, *std::get<I>(slots).value...); });
    else
      outcome =
          with_library_and_journal(std::move(state), [&](library::UndoJournal& journal, db::Connection& connection) {
            return Body(journal, connection, *std::get<I>(slots).value...);
          });
    if (!outcome)
      return call.reply.reject(error::command_error_record(outcome.error()));
    for (Event& event : outcome->events)
      if (event.text.empty())
        app.sink().emit(event.name, std::move(event.payload));
      else
        app.sink().emit_text(event.name, std::move(event.text));
    // Queued before the answer goes, so that whatever the page asks next finds it done.
    if (outcome->afterwards)
      start_library_step(kept, std::move(outcome->afterwards), [](std::optional<error::CommandError>) {});
    if (outcome->text.empty())
      call.reply.resolve(std::move(outcome->value));
    else
      call.reply.resolve_text(std::move(outcome->text));
  }
};

} // namespace detail

template <auto Body, ParameterName... Names> constexpr CommandDescriptor library_task(std::string_view name) {
  using B = detail::LibraryBound<detail::Holds::connection, Body, Names...>;
  return {name, Runs::task, B::parameters, &B::spawn, B::states, B::arguments};
}

template <auto Body, ParameterName... Names> constexpr CommandDescriptor journal_task(std::string_view name) {
  using B = detail::LibraryBound<detail::Holds::journal_and_connection, Body, Names...>;
  return {name, Runs::task, B::parameters, &B::spawn, B::states, B::arguments};
}

} // namespace tessalytack::commands
