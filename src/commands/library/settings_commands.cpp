/*
 * Reads the settings into one record and writes the two reading switches, answering null after a
 * write. Switches handled here directly are stored as the words true and false.
 */
#include "commands/library/settings_commands.hpp"

#include "base/try.hpp"
#include "feeds/refresh_minutes.hpp"
#include "library/bookmarks/reading.hpp"
#include "library_db/settings.hpp"

namespace tessalytack::commands {
namespace {

constexpr std::string_view kCloseToTray = "close_to_tray";
// Shared by the reader and the writer below, so both use the same key.
constexpr std::string_view kSaveOffline = "reading.save_offline";

// Must produce exactly the word get_app_settings compares with: anything but "true" reads back as
// off.
std::string_view bool_text(bool value) { return value ? "true" : "false"; }

} // namespace

BodyResult get_app_settings(db::Connection& connection) {
  AppSettings settings;
  // The only read here that can fail the whole command.
  settings.close_to_tray = TRY(via_sqlite(library_db::read_setting(connection, kCloseToTray))) == "true";
  settings.reading_mark_at_end = library::read_reading_mark_at_end(connection);
  const auto save_offline = library_db::read_setting(connection, kSaveOffline);
  // The value is looked at only after a successful read; a failed one gives false.
  settings.reading_save_offline = save_offline && *save_offline == "true";
  settings.feeds_refresh_minutes = feeds::read_feeds_refresh_minutes(connection);
  return answer(records::to_json(settings));
}

BodyResult set_reading_mark_at_end(db::Connection& connection, bool enabled) {
  TRY(via_sqlite(library::write_reading_mark_at_end(connection, enabled)));
  return answer(nullptr);
}

BodyResult set_reading_save_offline(db::Connection& connection, bool enabled) {
  TRY(via_sqlite(library_db::write_setting(connection, kSaveOffline, bool_text(enabled))));
  return answer(nullptr);
}

} // namespace tessalytack::commands
