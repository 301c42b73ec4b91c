// Trimming Unicode White_Space from the ends of UTF-8 text. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tessalytack::values {

// Without leading and trailing Unicode White_Space; invalid UTF-8 stops the trim where it stands.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The pieces between runs of Unicode White_Space, joined by single spaces; invalid UTF-8 counts as
// part of a piece.
[[nodiscard]] std::string join_words(std::string_view text);

// Whether a code point is Unicode White_Space.
[[nodiscard]] bool is_white_space(char32_t c);

} // namespace tessalytack::values
