// The page's two commands around closing to the background: whether a close keeps the program
// running, and hiding the window once the person was told. Blocking pool: each writes a setting
// under the connection lock, then sets the matching flag with the lock let go.
#pragma once

#include "commands/shell_port.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"

#include <expected>

namespace tessalytack::commands {

// Stores "true" or "false" under close_to_tray; the flag changes only when the write succeeded.
[[nodiscard]] std::expected<void, error::CommandError> set_close_to_tray(library_db::DbState& state, bool enabled);

// Records background_explained, sets its flag and hides the window `main` when there is one
// (`shell` null: no window). A failed hide is reported with the setting already changed.
[[nodiscard]] std::expected<void, error::CommandError> hide_to_background(library_db::DbState& state, ShellPort* shell);

} // namespace tessalytack::commands
