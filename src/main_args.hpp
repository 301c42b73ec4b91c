// The desktop program's command-line modes: the first argument alone selects a registration mode
// (run by native_host/modes.hpp); every other start goes on to the window. Any thread.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tessalytack {

enum class RegistrationMode { register_host, unregister_host, package_manifests };

// The mode the first argument (after the program path) selects, compared exactly.
[[nodiscard]] std::optional<RegistrationMode> registration_mode(std::span<const std::string> args);

// True when any argument, the program path included, is exactly "--autostart".
[[nodiscard]] bool started_by_autostart(std::span<const std::string> argv);

} // namespace tessalytack
