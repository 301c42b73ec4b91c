// The library's timestamp text: UTC with milliseconds in one fixed width, so that comparing two
// timestamps as text (in SQL and in code) gives the same answer as comparing the times.
// Any thread.
#pragma once

#include <chrono>
#include <string>

namespace tessalytack::values {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "YYYY-MM-DDTHH:MM:SS.mmmZ", 24 characters. The milliseconds are cut, never rounded, so a time
// never moves into the next second.
[[nodiscard]] std::string format_timestamp(UtcTime time);

// "YYYYMMDD-HHMMSS" in UTC, the time that file names carry. (fmt's own %Y…%S of a system time
// reads the local zone.)
[[nodiscard]] std::string format_name_stamp(UtcTime time);

// The time as the person's clock reads it (the local zone), written by a strftime pattern such as
// "%Y-%m-%d"; empty when the time has no local reading.
[[nodiscard]] std::string format_local_time(std::chrono::system_clock::time_point time, const char* pattern);

// The real-time clock, read in UTC, as timestamp text.
[[nodiscard]] std::string now_timestamp();

} // namespace tessalytack::values
