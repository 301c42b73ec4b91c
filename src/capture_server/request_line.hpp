// The framing of the capture socket: one request line in, read against one deadline, and one
// answer line out. Over any connected stream descriptor, blocking or not. Blocks its caller
// (never the event loop); the descriptor stays the caller's.
#pragma once

#include "base/clock.hpp"
#include "base/io_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::capture_server {

// The longest request line, its line feed included.
inline constexpr std::size_t kMaxRequestLine = 1'048'576;
// How long a whole request may take to arrive, from the start of reading.
inline constexpr std::chrono::seconds kRequestDeadline{10};

struct RequestLine {
  // Up to and including the first line feed, or everything before the end of the stream; at
  // most one byte over the limit, so that an overlong line shows as one.
  std::string bytes;

  bool too_long() const { return bytes.size() > kMaxRequestLine; }
};

enum class LineReadErrorKind {
  timed_out, // no complete request before the deadline
  failed,    // the descriptor failed
};

struct LineReadError {
  LineReadErrorKind kind = LineReadErrorKind::timed_out;
  IoError io{};

  // The text after "Capture socket: " in the diagnostic.
  std::string describe() const { return kind == LineReadErrorKind::timed_out ? "no message" : io.describe(); }
};

// Reads until the first line feed, the end of the stream or one byte past the limit, whichever
// comes first. The deadline holds for the whole read, however the bytes trickle in; `clock` tells
// when it has passed and is asked again at least every `kClockLook`, so a clock moved by hand is
// seen promptly.
[[nodiscard]] std::expected<RequestLine, LineReadError> read_request_line(int fd, const Clock& clock,
                                                                          SteadyTime deadline);

inline constexpr std::chrono::milliseconds kClockLook{50};

// Writes the whole text, however long the peer takes to read it.
[[nodiscard]] std::expected<void, IoError> write_answer_line(int fd, std::string_view line);

} // namespace tessalytack::capture_server
