// The commands on the library's state: its status, opening it again after a failure, and ending
// the program. Main thread; they answer at once.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"

#include <expected>
#include <memory>

namespace tessalytack::commands {

[[nodiscard]] std::expected<library_state::LibraryStatus, error::CommandError>
get_library_status(std::shared_ptr<library_state::Library> library);

// Starts a new open only when the last one failed; answers null, the outcome comes as
// `library-status`.
[[nodiscard]] std::expected<void, error::CommandError>
retry_library(const App& app, std::shared_ptr<library_open::LibraryOpen> library);

// Ends the program with status 0, as the tray's quit entry does; the page may not see the answer.
[[nodiscard]] std::expected<void, error::CommandError> quit_app(const App& app);

} // namespace tessalytack::commands
