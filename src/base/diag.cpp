#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace tessalytack {

namespace {

std::mutex sink_mutex;
DiagSink* sink = nullptr; // guarded by sink_mutex

} // namespace

DiagSink* set_diag_sink(DiagSink* replacement) {
  const std::lock_guard lock(sink_mutex);
  return std::exchange(sink, replacement);
}

void diag(std::string_view line) {
  // A line feed inside would split one diagnostic into two; keep it one line.
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line)
    text.push_back(c == '\n' || c == '\r' ? ' ' : c);
  {
    const std::lock_guard lock(sink_mutex);
    if (sink != nullptr) {
      sink->line(text);
      return;
    }
  }
  text.push_back('\n');
  // One write(2) so concurrent diagnostics stay whole.
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(STDERR_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

} // namespace tessalytack
