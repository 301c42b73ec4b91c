/*
 * Parses a date-time from left to right with one cursor, `at`, which digits and expect move only
 * when they match. parse_rfc3339 gathers the fields first and checks the calendar date before it
 * builds the time, so no arithmetic runs on a day that does not exist. parse_timestamp_text trims,
 * parses and writes the result back through format_timestamp.
 */
#include "values/rfc3339.hpp"

#include "values/white_space.hpp"

#include <cstdint>

namespace tessalytack::values {

namespace {

// Exactly `count` ASCII digits at `at`, moved past.
std::optional<int> digits(std::string_view text, std::size_t& at, std::size_t count) {
  if (at + count > text.size())
    return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool expect(std::string_view text, std::size_t& at, char c) {
  if (at >= text.size() || text[at] != c)
    return false;
  ++at;
  return true;
}

} // namespace

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  std::size_t at = 0;
  const auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-'))
    return std::nullopt;
  const auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-'))
    return std::nullopt;
  const auto day = digits(text, at, 2);
  if (!day || at >= text.size() || (text[at] != 'T' && text[at] != 't' && text[at] != ' '))
    return std::nullopt;
  ++at;
  const auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':'))
    return std::nullopt;
  const auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':'))
    return std::nullopt;
  const auto second = digits(text, at, 2);
  // The day is checked further down, together with its month and year. A second of 60 is let
  // through and rolls over when the seconds are added.
  if (!second || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the ninth are still counted and passed over, but not added. With ".5", nanos
      // is 5 and count is 1, so eight multiplications give 500000000.
      if (count < 9)
        nanos = nanos * 10 + (text[at] - '0');
      ++count;
      ++at;
    }
    if (count == 0)
      return std::nullopt;
    for (; count < 9; ++count)
      nanos *= 10;
  }
  int offset_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto offset_hours = digits(text, at, 2);
    if (!offset_hours || !expect(text, at, ':'))
      return std::nullopt;
    const auto offset_mins = digits(text, at, 2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59)
      return std::nullopt;
    // The sign covers hours and minutes together: "-05:30" gives -330.
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  } else {
    return std::nullopt;
  }
  if (at != text.size())
    return std::nullopt;
  const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                            std::chrono::day(static_cast<unsigned>(*day))};
  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  if (!date.ok() || *year < 1678 || *year > 2261)
    return std::nullopt;
  const sys_seconds local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
  // Local time is UTC plus the offset, so the offset is taken away: 00:30 at +01:00 is 23:30 UTC
  // on the day before. The year bounds leave room in 64 bits for this shift.
  return UtcTime(local - minutes(offset_minutes)) + nanoseconds(nanos);
}

std::optional<std::string> parse_timestamp_text(std::string_view text) {
  const auto time = parse_rfc3339(trim_white_space(text));
  if (!time)
    return std::nullopt;
  return format_timestamp(*time);
}

} // namespace tessalytack::values
