// Diagnostics that have nobody to show them to: one line on standard error, no levels. The one
// seam for them: a test may listen in place of standard error. Any thread; lines from different
// threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace tessalytack {

// Writes the text and a line feed to standard error in one write, or hands it to the sink.
void diag(std::string_view line);

template <typename... Args> void diag(fmt::format_string<Args...> format, Args&&... args) {
  diag(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Takes the lines in place of standard error; called under the seam's lock, one line at a time,
// without its line feed.
class DiagSink {
public:
  virtual ~DiagSink() = default;
  virtual void line(std::string_view text) = 0;
};

// Puts the sink in place (nullptr: standard error again) and answers the one it replaced. Once
// this returns, the replaced sink is called no more.
DiagSink* set_diag_sink(DiagSink* sink);

} // namespace tessalytack
