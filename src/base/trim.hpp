// Trimming ASCII white space (space, tab, line feed, carriage return, form feed, vertical tab)
// from both ends of a text. Pure; any thread.
#pragma once

#include <string_view>

namespace tessalytack {

[[nodiscard]] inline std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(space);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace tessalytack
