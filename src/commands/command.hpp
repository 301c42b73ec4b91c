// Declaring a command: its body is a plain function whose parameters the dispatcher fills in
// declaration order, and one line of the command table names it:
//
//   std::expected<records::Page, error::CommandError> get_bookmarks(std::shared_ptr<library_db::DbState> state,
//                                                                   records::BookmarkQuery query);
//   as_task<get_bookmarks, "state", "query">("get_bookmarks"),
//
// Each parameter gets one name, in order. Its type says how it is filled:
// - `const App&`: the application handle (name "app"); always there.
// - `std::shared_ptr<T>`: the managed state of type T, looked up in the registry; a state that is
//   not registered refuses the call with a text naming the parameter and the command.
// - any other type: the member of the arguments object under the name, which is the JSON key in
//   camelCase ("collectionId"); read by its JSON form, std::optional for an optional argument.
// The body answers std::expected<T, error::CommandError>; T is written by its JSON form, void as
// null, Json as it is. An exception that leaves a body answers `internal` with its text.
//
// A body that waits on the network answers later instead, so that no thread waits with it: it
// takes a Done<T> before its parameters, starts its work and returns; the work calls the Done
// once, from any thread, with what the body would have answered:
//
//   void refresh_preview(Done<records::Bookmark> done, const App& app,
//                        std::shared_ptr<library_db::DbState> state, std::int64_t id);
//   as_continued<refresh_preview, "app", "state", "id">("refresh_preview"),
#pragma once

#include "commands/app.hpp"
#include "commands/arguments.hpp"
#include "commands/dispatch.hpp"
#include "error/command_error.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tessalytack::commands {

namespace detail {
error::CommandError error_from_exception(std::exception_ptr failure);
}

// The answer of a body that answers later. Called once, on any thread, it answers the call as a
// returned outcome would; destroyed uncalled (the work was dropped because the program ends), it
// rejects the call as a dropped task does.
template <class T> class Done {
public:
  explicit Done(Reply reply) : reply_(std::move(reply)) {}
  Done(Done&&) noexcept = default;
  Done& operator=(Done&&) noexcept = default;

  void operator()(std::expected<T, error::CommandError> outcome) {
    try {
      send_answer(reply_, std::move(outcome));
    } catch (...) {
      fail();
    }
  }

  // Answers what `work()` answers; an exception that leaves it answers `internal` with its text,
  // as one that leaves a body does.
  template <class Work> void settle(Work&& work) {
    try {
      (*this)(std::forward<Work>(work)());
    } catch (...) {
      fail();
    }
  }

private:
  void fail() { reply_.reject(error::command_error_record(detail::error_from_exception(std::current_exception()))); }

  Reply reply_;
};

// A parameter name given as a template argument.
template <std::size_t N> struct ParameterName {
  char text[N]{};
  constexpr ParameterName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

namespace detail {

template <class T> struct ManagedState : std::false_type {};
template <class T> struct ManagedState<std::shared_ptr<T>> : std::true_type { using Type = std::remove_const_t<T>; };

// Whether a parameter is read from the page's arguments.
template <class T> inline constexpr bool kFromArguments = !std::is_same_v<T, App> && !ManagedState<T>::value;

// The names of the parameters read from the arguments, in declaration order.
template <class Values, std::size_t N, std::size_t... I>
constexpr auto argument_names(const std::array<std::string_view, N>& names, std::index_sequence<I...>) {
  constexpr std::array<bool, N> wanted{kFromArguments<std::tuple_element_t<I, Values>>...};
  std::array<std::string_view, static_cast<std::size_t>(std::ranges::count(wanted, true))> found{};
  std::size_t next = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (wanted[i])
      found[next++] = names[i];
  return found;
}

template <class T> struct BodyOf;
template <class R, class... Params> struct BodyOf<std::expected<R, error::CommandError> (*)(Params...)> {
  using Result = R;
  using Values = std::tuple<std::remove_cvref_t<Params>...>;
  static constexpr std::size_t arity = sizeof...(Params);
  static constexpr bool answers_later = false;
};
template <class R, class... Params> struct BodyOf<void (*)(Done<R>, Params...)> {
  using Result = R;
  using Values = std::tuple<std::remove_cvref_t<Params>...>;
  static constexpr std::size_t arity = sizeof...(Params);
  static constexpr bool answers_later = true;
};

// Where one parameter waits between its reading and the body's call.
template <class T> struct Slot {
  std::optional<T> value;
  T&& take() { return std::move(*value); }
};
template <> struct Slot<App> {
  const App* app = nullptr;
  const App& take() { return *app; }
};

template <class T> bool fill(Slot<T>& slot, std::string_view name, Call& call, const App& app) {
  if constexpr (std::is_same_v<T, App>) {
    slot.app = &app;
    return true;
  } else if constexpr (ManagedState<T>::value) {
    auto state = app.states().template find<typename ManagedState<T>::Type>();
    if (!state) {
      call.reply.reject(Json(state_missing_text(name, call.name)));
      return false;
    }
    slot.value = std::move(state);
    return true;
  } else {
    auto value = read_argument<T>(call.args, name, call.name);
    if (!value) {
      call.reply.reject(Json(std::move(value.error())));
      return false;
    }
    slot.value = std::move(*value);
    return true;
  }
}

template <class T> bool registered(const States& states) { return states.template has<T>(); }

template <class T, class Needs> constexpr void add_need(Needs& needs, std::size_t& next, std::string_view name) {
  if constexpr (ManagedState<T>::value)
    needs[next++] = StateNeed{name, &registered<typename ManagedState<T>::Type>};
}

// The managed states among a body's parameters, with their names.
template <class Values, std::size_t N, std::size_t... I>
constexpr auto state_needs(const std::array<std::string_view, N>& names, std::index_sequence<I...>) {
  constexpr std::size_t count = (std::size_t{ManagedState<std::tuple_element_t<I, Values>>::value} + ... + 0);
  std::array<StateNeed, count> needs{};
  [[maybe_unused]] std::size_t next = 0;
  (add_need<std::tuple_element_t<I, Values>>(needs, next, names[I]), ...);
  return needs;
}

template <auto Body, ParameterName... Names> struct Bound {
  using Traits = BodyOf<decltype(Body)>;
  static_assert(Traits::arity == sizeof...(Names), "one name for each parameter of the body");

  static constexpr std::array<std::string_view, sizeof...(Names)> parameters{Names.view()...};
  static constexpr auto states =
      state_needs<typename Traits::Values>(parameters, std::make_index_sequence<sizeof...(Names)>{});
  static constexpr auto arguments =
      argument_names<typename Traits::Values>(parameters, std::make_index_sequence<sizeof...(Names)>{});

  static void run(Call call, const App& app) {
    try {
      read_and_run(call, app, std::make_index_sequence<sizeof...(Names)>{});
    } catch (...) {
      call.reply.reject(error::command_error_record(error_from_exception(std::current_exception())));
    }
  }

  static void spawn(Call call, const App& app) {
    app.runtime().run_task([call = std::move(call), &app]() mutable { run(std::move(call), app); });
  }

  // A task that may wait on the network first takes a slot of the application's network waits.
  static void spawn_limited(Call call, const App& app) {
    app.network_waits().acquire([call = std::move(call), &app](io::Limit::Permit permit) mutable {
      app.runtime().run_task(
          [call = std::move(call), &app, permit = std::move(permit)]() mutable { run(std::move(call), app); });
    });
  }

private:
  template <std::size_t... I> static void read_and_run(Call& call, const App& app, std::index_sequence<I...>) {
    std::tuple<Slot<std::tuple_element_t<I, typename Traits::Values>>...> slots;
    // In declaration order; the first failure has answered the call and ends it.
    if (!(fill(std::get<I>(slots), parameters[I], call, app) && ...))
      return;
    if constexpr (Traits::answers_later)
      Body(Done<typename Traits::Result>(std::move(call.reply)), std::get<I>(slots).take()...);
    else
      send_answer(call.reply, Body(std::get<I>(slots).take()...));
  }
};

// The descriptor of a bound body; a body that takes a Done is declared with as_continued, and only
// such a body.
template <bool AnswersLater, class B>
constexpr CommandDescriptor describe(std::string_view name, Runs runs, Runner run) {
  static_assert(B::Traits::answers_later == AnswersLater,
                "a body that takes a Done first is declared with as_continued");
  return {name, runs, B::parameters, run, B::states, B::arguments};
}

} // namespace detail

// A command that runs on the thread that delivers the call and answers before invoke() returns.
template <auto Body, ParameterName... Names> constexpr CommandDescriptor on_main(std::string_view name) {
  using B = detail::Bound<Body, Names...>;
  return detail::describe<false, B>(name, Runs::main, &B::run);
}

// A command that runs as a task on the task runtime; invoke() returns at once.
template <auto Body, ParameterName... Names> constexpr CommandDescriptor as_task(std::string_view name) {
  using B = detail::Bound<Body, Names...>;
  return detail::describe<false, B>(name, Runs::task, &B::spawn);
}

// A task whose body waits on the network while it holds its task thread: it runs once one of the
// application's network waits is free (App::network_waits), so such bodies never hold every task
// thread. For bodies not yet written to answer later.
template <auto Body, ParameterName... Names> constexpr CommandDescriptor as_network_task(std::string_view name) {
  using B = detail::Bound<Body, Names...>;
  return detail::describe<false, B>(name, Runs::task, &B::spawn_limited);
}

// A command whose body takes a Done and answers later: the body starts its work on the thread that
// delivers the call and returns, so it must not block; invoke() returns at once and no task thread
// waits for the answer.
template <auto Body, ParameterName... Names> constexpr CommandDescriptor as_continued(std::string_view name) {
  using B = detail::Bound<Body, Names...>;
  return detail::describe<true, B>(name, Runs::task, &B::run);
}

} // namespace tessalytack::commands
