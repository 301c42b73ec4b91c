/*
 * Arguments are compared whole and with their case, so "--register-host=x" selects nothing.
 */
#include "main_args.hpp"

#include <algorithm>
#include <string_view>

namespace tessalytack {

std::optional<RegistrationMode> registration_mode(std::span<const std::string> args) {
  if (args.empty())
    return std::nullopt;
  const std::string& first = args.front();
  if (first == "--register-host")
    return RegistrationMode::register_host;
  if (first == "--unregister-host")
    return RegistrationMode::unregister_host;
  if (first == "--package-manifests")
    return RegistrationMode::package_manifests;
  return std::nullopt;
}

// Looks through the whole list, so unlike a registration mode the flag may stand behind other
// arguments.
bool started_by_autostart(std::span<const std::string> argv) {
  return std::ranges::find(argv, std::string_view("--autostart")) != argv.end();
}

} // namespace tessalytack
