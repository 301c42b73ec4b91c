// ASCII case for the texts of protocols and formats (media types, element and attribute names,
// link relations), where only A to Z fold. Pure; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tessalytack {

[[nodiscard]] constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

[[nodiscard]] inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Whether `text` reads as `lower` (already lower-case) with its ASCII letters folded.
[[nodiscard]] constexpr bool equals_ascii_lowered(std::string_view text, std::string_view lower) {
  return text.size() == lower.size() &&
         std::ranges::equal(text, lower, [](char a, char b) { return ascii_lower(a) == b; });
}

} // namespace tessalytack
