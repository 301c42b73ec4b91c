// Reading RFC 3339 date-times: the library's own timestamps, the dates that bookmark files carry.
// Pure; any thread.
#pragma once

#include "values/timestamp.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::values {

// "YYYY-MM-DD" "T", "t" or " " "HH:MM:SS", optional fraction (to the nanosecond, further digits
// dropped), then "Z", "z" or a numeric offset "+HH:MM"/"-HH:MM"; the time converted to UTC. A leap
// second (60) reads as the following second. None for anything else, and for a day the month
// does not have or a year a timestamp cannot hold (before 1678, after 2261).
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A time text from outside (a library file, an export) in the library's own form, UTC with
// milliseconds; surrounding white space is ignored. None when it is no RFC 3339 date-time.
[[nodiscard]] std::optional<std::string> parse_timestamp_text(std::string_view text);

} // namespace tessalytack::values
