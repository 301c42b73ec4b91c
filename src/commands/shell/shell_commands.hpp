// The commands of the desktop integration: tray labels, desktop facts, the start with the
// session and opening web links. Bodies as the command table declares them; main-thread ones
// are short, the others run as tasks.
#pragma once

#include "commands/app.hpp"
#include "commands/shell/reveal_commands.hpp"
#include "commands/shell_port.hpp"
#include "commands/transfer/last_export.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "library_state/library.hpp"
#include "shell/tray_labels.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tessalytack::commands {

using error::CommandError;

[[nodiscard]] std::expected<shell::TrayLabels, CommandError> get_tray_labels(std::shared_ptr<shell::TrayState> tray);
[[nodiscard]] std::expected<void, CommandError> set_tray_labels(const App& app, std::shared_ptr<shell::TrayState> tray,
                                                                shell::TrayLabels labels);
[[nodiscard]] std::expected<Json, CommandError> get_desktop(std::shared_ptr<ShellPort> app);
[[nodiscard]] std::expected<bool, CommandError> get_autostart();
[[nodiscard]] std::expected<void, CommandError> set_autostart(bool enabled);
[[nodiscard]] std::expected<void, CommandError> open_url_external(std::shared_ptr<ShellPort> app, std::string url);

// The close and reveal commands over their bodies (window_commands.hpp, reveal_commands.hpp).
[[nodiscard]] std::expected<void, CommandError> run_set_close_to_tray(std::shared_ptr<library_db::DbState> state,
                                                                      bool enabled);
[[nodiscard]] std::expected<void, CommandError> run_hide_to_background(const App& app,
                                                                       std::shared_ptr<library_db::DbState> state);
[[nodiscard]] std::expected<void, CommandError> run_reveal_backup(std::shared_ptr<library_state::Library> library,
                                                                  std::shared_ptr<ShellPort> app,
                                                                  std::string file_name);
[[nodiscard]] std::expected<void, CommandError> run_reveal_export(std::shared_ptr<LastExport> last,
                                                                  std::shared_ptr<ShellPort> app);
[[nodiscard]] std::expected<void, CommandError>
run_reveal_library_place(std::shared_ptr<library_state::Library> library, std::shared_ptr<ShellPort> app, Place place);

} // namespace tessalytack::commands
