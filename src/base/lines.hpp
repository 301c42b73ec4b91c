// Splitting a text into its lines at line feeds; a carriage return before a line feed belongs to
// the break. Pure; any thread.
#pragma once

#include <string_view>
#include <vector>

namespace tessalytack {

[[nodiscard]] inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

} // namespace tessalytack
