// The desktop program's command-line modes: the first argument alone selects a registration mode;
// every other start goes on to the window. Main thread, before anything else is built.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace tessalytack {

enum class RegistrationMode { register_host, unregister_host, package_manifests };

// The mode the first argument (after the program path) selects, compared exactly.
[[nodiscard]] std::optional<RegistrationMode> registration_mode(std::span<const std::string> args);

// Runs a registration mode with the arguments after the mode text and gives the exit status.
[[nodiscard]] int run_registration_mode(RegistrationMode mode, std::span<const std::string> rest);

// Handled with an exit status when the arguments select a registration mode; otherwise nothing.
[[nodiscard]] std::optional<int> main_args(std::span<const std::string> args);

// True when any argument, the program path included, is exactly "--autostart".
[[nodiscard]] bool started_by_autostart(std::span<const std::string> argv);

} // namespace tessalytack
