// The value of one hexadecimal digit, for the readers of UUID texts and JSON escapes. Any thread.
#pragma once

namespace tessalytack::sync {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

} // namespace tessalytack::sync
