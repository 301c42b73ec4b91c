/*
 * Writes a setting to the database first and sets the matching in-memory flag only afterwards, so
 * a failed write leaves the flag unchanged.
 */
#include "commands/shell/window_commands.hpp"

#include "error/sqlite_error.hpp"
#include "library_db/settings.hpp"

namespace tessalytack::commands {
namespace {

std::expected<void, error::CommandError> store_setting(library_db::DbState& state, std::string_view key,
                                                       std::string_view value) {
  // The guard ends with this function, which is why the callers set their flags without the lock.
  // A poisoned lock is returned as an error and nothing is written.
  auto connection = state.conn();
  if (!connection)
    return std::unexpected(error::error_from_poisoned_lock(connection.error()));
  if (auto written = library_db::write_setting(**connection, key, value); !written)
    return std::unexpected(error::error_from_sqlite(written.error()));
  return {};
}

} // namespace

std::expected<void, error::CommandError> set_close_to_tray(library_db::DbState& state, bool enabled) {
  if (auto stored = store_setting(state, "close_to_tray", enabled ? "true" : "false"); !stored)
    return stored;
  state.close_to_tray = enabled;
  return {};
}

std::expected<void, error::CommandError> hide_to_background(library_db::DbState& state, ShellPort* shell) {
  // Stored before the window is touched: if the write fails, the window stays visible and the page
  // gets the error.
  if (auto stored = store_setting(state, "background_explained", "true"); !stored)
    return stored;
  state.background_explained = true;
  if (!shell)
    return {};
  if (auto hidden = shell->hide_main_window(); !hidden)
    return std::unexpected(error::error_from_app_runtime(hidden.error()));
  return {};
}

} // namespace tessalytack::commands
