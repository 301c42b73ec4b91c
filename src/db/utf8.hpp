// UTF-8 validity as SQLite text must have it before it becomes a std::string we hand on.
// Any thread.
#pragma once

#include <string_view>

namespace tessalytack::db {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

} // namespace tessalytack::db
