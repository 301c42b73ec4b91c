#include "library/bookmarks/trash_clock.hpp"

#include "base/try.hpp"
#include "library_db/settings.hpp"

#include <algorithm>
#include <charconv>
#include <string>

namespace tessalytack::library {
namespace {

using std::chrono::milliseconds;

// A setting that cannot be read counts as not set.
std::optional<std::string> setting_text(db::Connection& connection, std::string_view key) {
  auto value = library_db::read_setting(connection, key);
  return value ? std::optional(std::move(*value)) : std::nullopt;
}

// Only the waits the clock itself stores, 0 to a full day. Anything else (another number, a
// sign, an overflow, text) means the setting was damaged and says nothing about how long the
// trash has been watched.
std::optional<std::int64_t> stored_wait(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  std::int64_t wait = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), wait);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size())
    return std::nullopt;
  if (wait < 0 || wait > kTrashClockFullWaitMs)
    return std::nullopt;
  return wait;
}

std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

} // namespace

std::optional<values::UtcTime> parse_timestamp(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[23] != 'Z')
    return std::nullopt;
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  const auto millis = digits(text, 20, 3);
  if (!year || !month || !day || !hour || !minute || !second || !millis || *hour > 23 || *minute > 59 || *second > 59)
    return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok())
    return std::nullopt;
  return std::chrono::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
         std::chrono::seconds{*second} + milliseconds{*millis};
}

std::expected<std::vector<PurgedBookmark>, db::DbError> trash_clock(db::Connection& connection, values::UtcTime now,
                                                                    library_db::CommitEffects& effects) {
  const auto looked_text = setting_text(connection, kTrashClockLooked);
  const auto wait_text = setting_text(connection, kTrashClockWaitMs);
  const auto looked = looked_text ? parse_timestamp(*looked_text) : std::nullopt;
  const auto wait = wait_text ? stored_wait(*wait_text) : std::nullopt;

  bool due = false;
  std::int64_t new_wait = kTrashClockFullWaitMs;
  // Both settings must be sound to go on counting; otherwise the full day starts again.
  const values::UtcTime then = looked.value_or(now);
  if (looked && wait && now - then <= kTrashClockLongestGap) {
    // A clock set back counts as no time passed.
    const std::int64_t elapsed =
        std::max<std::int64_t>(0, std::chrono::duration_cast<milliseconds>(now - then).count());
    const std::int64_t left = *wait - elapsed;
    due = left <= 0;
    new_wait = std::max<std::int64_t>(0, left);
  }
  TRY(library_db::write_setting(connection, kTrashClockLooked, values::format_timestamp(now)));
  TRY(library_db::write_setting(connection, kTrashClockWaitMs, std::to_string(new_wait)));
  if (!due)
    return std::vector<PurgedBookmark>{};
  return purge_bookmarks(connection, PurgeTrashedBefore{values::format_timestamp(now - kTrashKeptFor)}, effects);
}

} // namespace tessalytack::library
