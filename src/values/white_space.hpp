// Trimming Unicode White_Space from the ends of UTF-8 text. Any thread.
#pragma once

#include <string_view>

namespace tessalytack::values {

// Without leading and trailing Unicode White_Space; invalid UTF-8 stops the trim where it stands.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

} // namespace tessalytack::values
