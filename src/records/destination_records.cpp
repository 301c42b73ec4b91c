/*
 * Converts between UTC times and RFC 3339 text for the Instant codec: writing goes through
 * format_instant, reading through read_instant, which reports unparsable text as an invalid value.
 */
#include "records/destination_records.hpp"

#include "values/rfc3339.hpp"

#include <fmt/format.h>

namespace tessalytack::records {

std::string format_instant(values::UtcTime at) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so a time before 1970 still gets a non-negative time of day.
  const sys_days day = floor<days>(at);
  const year_month_day date(day);
  const auto since_midnight = at - day;
  const hh_mm_ss clock(floor<seconds>(since_midnight));
  const auto nanos = (since_midnight - floor<seconds>(since_midnight)).count();
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  // Coarsest unit first, since whole milliseconds are also whole microseconds: 250'000'000 gives
  // ".250", 1'500'000 gives ".001500".
  if (nanos == 0)
    text += 'Z';
  else if (nanos % 1'000'000 == 0)
    text += fmt::format(".{:03}", nanos / 1'000'000);
  else if (nanos % 1'000 == 0)
    text += fmt::format(".{:06}", nanos / 1'000);
  else
    text += fmt::format(".{:09}", nanos);
  // The whole-second case has already added its "Z".
  if (nanos != 0)
    text += 'Z';
  return text;
}

ReadResult<Instant> Codec<Instant>::read_instant(const std::string& text) {
  if (const auto at = values::parse_rfc3339(text))
    return Instant{*at};
  return std::unexpected(invalid_value(found::string(text), "an RFC 3339 date-time"));
}

} // namespace tessalytack::records
