/*
 * Builds the texts of failed dispatches and looks up arguments by key, without throwing for a
 * missing one.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

namespace tessalytack::commands {

// Nested in the general text: key `id` of `open` gives "invalid args `id` for command `open`:
// command open missing required key id".
std::string missing_key_text(std::string_view key, std::string_view command) {
  return invalid_args_text(key, command, fmt::format("command {} missing required key {}", command, key));
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view description) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, description);
}

std::string state_missing_text(std::string_view parameter, std::string_view command) {
  return fmt::format("the state `{}` of command `{}` is not managed", parameter, command);
}

const Json* argument_member(const Json& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  // A member holding JSON null is still found.
  auto found = args.find(key);
  return found == args.end() ? nullptr : &*found;
}

} // namespace tessalytack::commands
