// The update commands: the status, a check the page asks for, installing the update a check
// found and cancelling its download. Bodies as the command table declares them.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "shell/updates/updates.hpp"

#include <expected>
#include <memory>

namespace tessalytack::commands {

[[nodiscard]] std::expected<Json, error::CommandError>
get_update_status(std::shared_ptr<shell::updates::Updates> updates);
[[nodiscard]] std::expected<Json, error::CommandError>
check_for_updates(const App& app, std::shared_ptr<shell::updates::Updates> updates);

// Starts installing the update the last check found, on the task runtime; success at once, and
// nothing new while one downloads or installs.
[[nodiscard]] std::expected<void, error::CommandError> install_update(const App& app,
                                                                      std::shared_ptr<shell::updates::Updates> updates);
[[nodiscard]] std::expected<void, error::CommandError> cancel_update(std::shared_ptr<shell::updates::Updates> updates);

} // namespace tessalytack::commands
