// Dates as feeds write them: RFC 822 and its common variants (two-digit years, missing day
// names, seconds or zones, North American zone names), RFC 3339 and the looser ISO 8601 forms
// (a space for the "T", no zone, no seconds, a date alone), and the asctime form. A date without
// a zone is read as UTC. Pure; any thread.
#pragma once

#include "values/timestamp.hpp"

#include <optional>
#include <string_view>

namespace tessalytack::feeds {

// None when the text is no date of these forms or lies outside what a timestamp can hold.
[[nodiscard]] std::optional<values::UtcTime> parse_feed_date(std::string_view text);

} // namespace tessalytack::feeds
