// The one-line cleaner for short texts typed or received as names (tag names, list titles):
// control characters go, each run of white space becomes one space, the ends are trimmed.
// Any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::lists {

// The cleaned line cut to `limit` characters (none: no cut), without white space at its end;
// none when no character is left. Bytes that are not UTF-8 count as control characters.
[[nodiscard]] std::optional<std::string> clean_line(std::string_view text, std::optional<std::size_t> limit);

} // namespace tessalytack::lists
