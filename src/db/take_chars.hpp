// Cutting a text to a number of characters, for names, titles and summaries. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessalytack::db {

// At most the first `count` characters (Unicode scalar values, not bytes) of UTF-8 `text`;
// a shorter text is copied whole. A cut never splits a character.
std::string take_chars(std::string_view text, std::size_t count);

} // namespace tessalytack::db
