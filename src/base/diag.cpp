#include "base/diag.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessalytack {

void diag(std::string_view line) {
  // A line feed inside would split one diagnostic into two; keep it one line.
  std::string text;
  text.reserve(line.size() + 1);
  for (char c : line)
    text.push_back(c == '\n' || c == '\r' ? ' ' : c);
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
