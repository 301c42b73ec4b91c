/*
 * Builds the display text of a FrameError and checks an object's member names against an allowed
 * list. The kind decides the wording and whether byte, text or neither is filled in.
 */
#include "sync/protocol/frame_error.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tessalytack::sync {

std::string FrameError::message() const {
  switch (kind) {
  case Kind::Truncated:
    return "truncated";
  case Kind::FrameType:
    // Pads to two hex digits, so byte 10 shows as 0x0a.
    return fmt::format("unknown frame type 0x{:02x}", byte);
  case Kind::TooLarge:
    return "too large";
  case Kind::Inflate:
    return "not raw deflate";
  case Kind::Malformed:
    return "malformed: " + text;
  case Kind::UnknownVersion:
    return fmt::format("unknown body version {}", byte);
  case Kind::UnknownKind:
    return fmt::format("unknown body kind {}", byte);
  case Kind::UnknownMessage:
    return "unknown message " + text;
  case Kind::UnknownField:
    return "unknown field " + text;
  case Kind::Outdated:
    return "outdated message " + text;
  }
  // Reached only when kind holds a number outside the enumerators, as every named kind returns
  // above.
  return "malformed: " + text;
}

// An empty object passes with any list. With context "a", an unlisted member "x" is reported as
// "a.x".
std::expected<void, FrameError> check_known_keys(const json::Object& object, std::span<const std::string_view> allowed,
                                                 std::string_view context) {
  // Objects hold their members in ascending byte order of the names already.
  for (const auto& member : object)
    if (std::ranges::find(allowed, member.name) == allowed.end())
      return std::unexpected(FrameError::unknown_field(fmt::format("{}.{}", context, member.name)));
  return {};
}

} // namespace tessalytack::sync
