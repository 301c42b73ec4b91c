/*
 * Reads one stored text setting and turns it into a number of minutes, using the default whenever
 * the whole text is not an unsigned 32-bit decimal.
 */
#include "feeds/refresh_minutes.hpp"

#include "library_db/settings.hpp"

#include <charconv>
#include <string_view>

namespace tessalytack::feeds {

std::uint32_t read_feeds_refresh_minutes(db::Connection& connection) {
  const auto stored = library_db::read_setting(connection, "feeds_refresh_minutes");
  if (!stored)
    return kDefaultRefreshMinutes;
  std::string_view text = *stored;
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // from_chars takes no sign of its own here, so "+-5" and "++5" stay refused.
  if (text.empty() || text.front() < '0' || text.front() > '9')
    return kDefaultRefreshMinutes;
  std::uint32_t minutes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
  // Refuses a number past 4294967295 and leftovers: "60m" stops parsing at the "m", short of the
  // end.
  if (error != std::errc() || end != text.data() + text.size())
    return kDefaultRefreshMinutes;
  return minutes;
}

} // namespace tessalytack::feeds
