// Reading a command's JSON arguments and answering its call: the dispatch texts the page receives
// for an argument or a state that is not there, and the JSON of an answer. Any thread.
#pragma once

#include "commands/dispatch.hpp"
#include "error/command_error.hpp"
#include "records/json_form.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>

namespace tessalytack::commands {

[[nodiscard]] std::string missing_key_text(std::string_view key, std::string_view command);
// `description` is the JSON reader's account of what did not convert.
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command,
                                            std::string_view description);
[[nodiscard]] std::string state_missing_text(std::string_view parameter, std::string_view command);

// The member under `key`, or null when there is none or `args` is no object.
[[nodiscard]] const Json* argument_member(const Json& args, std::string_view key);

// Reads the argument `key` of `command` as T. A std::optional T is absent when the member is
// missing or null; any other T requires the member, and null is then a mismatch like any other.
// A text is taken out of `args` rather than copied: it can be the whole of a file the page hands
// over, which would otherwise be held twice while the body runs. Each parameter reads its own
// member once.
template <class T>
[[nodiscard]] std::expected<T, std::string> read_argument(Json& args, std::string_view key, std::string_view command) {
  // Found in `args`, which is ours to change.
  Json* member = const_cast<Json*>(argument_member(args, key));
  if constexpr (records::is_optional<T>) {
    if (member == nullptr || member->is_null())
      return T{};
  } else if (member == nullptr) {
    return std::unexpected(missing_key_text(key, command));
  }
  if constexpr (std::is_same_v<T, std::string>)
    if (member->is_string())
      return std::move(member->template get_ref<std::string&>());
  auto value = records::read_json<T>(*member);
  if (!value)
    return std::unexpected(invalid_args_text(key, command, value.error().message));
  return std::move(*value);
}

// Answers the call with a body's outcome: the value's JSON form (null for nothing), or the error
// record.
template <class T> void send_answer(Reply& reply, std::expected<T, error::CommandError>&& outcome) {
  if (!outcome)
    return reply.reject(error::command_error_record(outcome.error()));
  if constexpr (std::is_void_v<T>)
    reply.resolve(Json(nullptr));
  else if constexpr (std::is_same_v<T, Json>)
    reply.resolve(std::move(*outcome));
  else if constexpr (std::is_same_v<T, AnswerText>)
    reply.resolve_text(std::move(outcome->json));
  else
    reply.resolve(records::to_json(*outcome));
}

} // namespace tessalytack::commands
