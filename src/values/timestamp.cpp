/*
 * Splits a UTC time into a day and the time since its midnight, then prints both with fmt; the
 * local form goes through the C library instead. Zero-padded fields keep the text sortable for
 * four-digit years.
 */
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tessalytack::values {

std::string format_timestamp(UtcTime time) {
  using namespace std::chrono;
  // floor (not a cast) keeps times before a midnight on the earlier day.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  // The remainder after the day is never negative, so floor only cuts digits: one nanosecond
  // before 1970 gives 1969-12-31T23:59:59.999Z.
  const hh_mm_ss clock{floor<milliseconds>(time - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), clock.subseconds().count());
}

std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr)
    return {};
  char text[64];
  // strftime returns 0 when the text and its ending null do not fit in 64 bytes, so the answer is
  // then empty.
  const std::size_t length = std::strftime(text, sizeof text, pattern, &local);
  return std::string(text, length);
}

std::string format_name_stamp(UtcTime time) {
  using namespace std::chrono;
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count());
}

std::string now_timestamp() { return format_timestamp(std::chrono::system_clock::now()); }

} // namespace tessalytack::values
