/*
 * Reads the app's settings into one JSON record and writes two of the reading settings back.
 * Booleans are kept as the words true and false, so reading compares text and anything else counts
 * as false. The refresh interval is kept as decimal text and goes through a strict parser, with a
 * default for text that does not parse.
 */
#include "commands/settings_commands.hpp"

#include "base/try.hpp"
#include "library/reading.hpp"
#include "library_state/settings.hpp"

#include <charconv>

namespace tessalytack::commands {
namespace {

constexpr std::string_view kCloseToTray = "close_to_tray";
constexpr std::string_view kSaveOffline = "reading.save_offline";
constexpr std::string_view kFeedsRefreshMinutes = "feeds_refresh_minutes";

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

} // namespace

std::optional<std::uint32_t> parse_refresh_minutes(std::string_view text) {
  // One plus sign is dropped, so "+5" gives 5, while "++5" and "+" fail the digit check below.
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // from_chars takes a sign of its own; only digits may follow ours.
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return std::nullopt;
  std::uint32_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // "15m" stops at the m, so end falls short of the text's end; "4294967296" does not fit 32 bits
  // and sets error. Both give nullopt.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return minutes;
}

BodyResult get_app_settings(db::Connection& connection) {
  AppSettings settings;
  // A SQLite failure here ends the command, whereas the two later read_setting results fall back
  // to false or the default minutes when they hold no value.
  settings.close_to_tray = TRY(via_sqlite(library_state::read_setting(connection, kCloseToTray))) == "true";
  settings.reading_mark_at_end = library::read_reading_mark_at_end(connection);
  const auto save_offline = library_state::read_setting(connection, kSaveOffline);
  settings.reading_save_offline = save_offline && *save_offline == "true";
  const auto minutes = library_state::read_setting(connection, kFeedsRefreshMinutes);
  settings.feeds_refresh_minutes =
      (minutes ? parse_refresh_minutes(*minutes) : std::nullopt).value_or(kDefaultFeedsRefreshMinutes);
  return answer(records::to_json(settings));
}

BodyResult set_reading_mark_at_end(db::Connection& connection, bool enabled) {
  TRY(via_sqlite(library::write_reading_mark_at_end(connection, enabled)));
  return answer(nullptr);
}

BodyResult set_reading_save_offline(db::Connection& connection, bool enabled) {
  TRY(via_sqlite(library_state::write_setting(connection, kSaveOffline, bool_text(enabled))));
  return answer(nullptr);
}

} // namespace tessalytack::commands
