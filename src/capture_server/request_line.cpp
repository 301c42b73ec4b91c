/*
 * Moves one line in each direction over a descriptor with poll, read and send. The reader waits in
 * short slices and looks at the clock before each, so its deadline covers the whole line; the
 * writer has no deadline. Both try again after an interrupted or would-block call and return other
 * failures as values.
 */
#include "capture_server/request_line.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessalytack::capture_server {

namespace {

// Waits until the descriptor is ready for `events` or `slice` has passed; false on a failed wait.
std::expected<bool, IoError> wait_ready(int fd, short events, int slice_ms) {
  pollfd entry{fd, events, 0};
  const int ready = ::poll(&entry, 1, slice_ms);
  if (ready < 0) {
    // A signal counts as "not ready": the reader goes back to its clock check, the writer to its
    // send.
    if (errno == EINTR)
      return false;
    return std::unexpected(IoError::from_errno());
  }
  // Hang-up and error events count as ready too, so the next read or send meets them.
  return ready > 0;
}

} // namespace

std::expected<RequestLine, LineReadError> read_request_line(int fd, const Clock& clock, SteadyTime deadline) {
  constexpr std::size_t kCap = kMaxRequestLine + 1;
  RequestLine line;
  char buffer[16384];
  while (line.bytes.size() < kCap) {
    const SteadyTime now = clock.steady_now();
    if (now >= deadline)
      return std::unexpected(LineReadError{LineReadErrorKind::timed_out, {}});
    // Rounded up, so 0.4 ms left waits 1 ms; a zero wait would make the loop spin until the
    // deadline. With 3 s left the slice is 50 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int slice = static_cast<int>(std::min(left, std::chrono::milliseconds(kClockLook)).count());
    const auto ready = wait_ready(fd, POLLIN, slice);
    if (!ready)
      return std::unexpected(LineReadError{LineReadErrorKind::failed, ready.error()});
    if (!*ready)
      continue;
    // Never take more than the cap allows, so bytes after it stay unread.
    const std::size_t want = std::min(sizeof buffer, kCap - line.bytes.size());
    const ssize_t got = ::read(fd, buffer, want);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        continue;
      return std::unexpected(LineReadError{LineReadErrorKind::failed, IoError::from_errno()});
    }
    // A stream that ends without a line feed is no error, even with no bytes read.
    if (got == 0)
      return line;
    const std::string_view chunk(buffer, static_cast<std::size_t>(got));
    // Bytes after the line feed in this chunk are dropped.
    if (const auto end = chunk.find('\n'); end != std::string_view::npos) {
      line.bytes.append(chunk.substr(0, end + 1));
      return line;
    }
    line.bytes.append(chunk);
  }
  return line;
}

std::expected<void, IoError> write_answer_line(int fd, std::string_view line) {
  bool socket = true;
  while (!line.empty()) {
    // A peer that went away must fail the write, not end the program with SIGPIPE.
    ssize_t wrote = socket ? ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) : -1;
    // send works on sockets only; the first ENOTSOCK switches to write for the rest of the text.
    if (socket && wrote < 0 && errno == ENOTSOCK)
      socket = false;
    if (!socket)
      wrote = ::write(fd, line.data(), line.size());
    if (wrote < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (const auto ready = wait_ready(fd, POLLOUT, -1); !ready)
          return std::unexpected(ready.error());
        continue;
      }
      return std::unexpected(IoError::from_errno());
    }
    // A short write keeps the rest: after 10 of 25 bytes, 15 remain.
    line.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return {};
}

} // namespace tessalytack::capture_server
