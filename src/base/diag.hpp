// Diagnostics that have nobody to show them to: one line on standard error, no levels.
// Any thread; lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tessalytack {

// Writes the text and a line feed to standard error in one write.
void diag(std::string_view line);

template <typename... Args> void diag(fmt::format_string<Args...> format, Args&&... args) {
  diag(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

} // namespace tessalytack
