// The desktop program's registration modes run to their exit status: --register-host,
// --unregister-host and --package-manifests <deb|rpm|arch> <root>. Main thread, before anything
// else of the program is built.
#pragma once

#include "main_args.hpp"
#include "native_host/registration.hpp"

#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace tessalytack::native_host {

// Runs the mode with the arguments after the mode text; written paths go to `out`, the usage
// line and errors to the diagnostics.
[[nodiscard]] int run_registration_mode(RegistrationMode mode, std::span<const std::string> rest, const Places& places,
                                        std::ostream& out);

// Handled with an exit status when the arguments (after the program path) select a mode, with
// this run's places and standard output; otherwise nothing.
[[nodiscard]] std::optional<int> main_args(std::span<const std::string> args);

} // namespace tessalytack::native_host
