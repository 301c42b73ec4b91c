// The body codec of peer messages: compact JSON text compressed with raw deflate, and back, with
// the size limits both directions hold; the relay frame around a body; the short-text checks.
// Pure functions; any thread.
#pragma once

#include "sync/crypto/sealing.hpp"
#include "sync/protocol/frame_error.hpp"
#include "sync/protocol/json/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sync {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The longest compressed body that is sent or accepted.
inline constexpr std::size_t MAX_BODY_LEN = 900 * 1024;
// The longest JSON text a received body may inflate to.
inline constexpr std::size_t MAX_BODY_TEXT_LEN = 16 * 1024 * 1024;
// Pair messages are a few hundred bytes and travel unauthenticated: a longer text is refused
// before anything parses it.
inline constexpr std::size_t MAX_PAIR_TEXT_LEN = 4 * 1024;

// Raw deflate at level 6, finished; `TooLarge` past MAX_BODY_LEN (compression stops there).
[[nodiscard]] std::expected<Bytes, FrameError> compress_body(std::string_view text);
// The most values a parsed text of this length may hold.
[[nodiscard]] std::size_t value_budget(std::size_t text_length);

// Inflates one raw deflate stream of at most MAX_BODY_LEN bytes into at most `text_limit` bytes:
// `TooLarge` for a longer input (nothing inflated) or a longer text, `Inflate` for what is not
// one complete raw deflate stream.
[[nodiscard]] std::expected<std::string, FrameError> inflate_body(ByteView body,
                                                                  std::size_t text_limit = MAX_BODY_TEXT_LEN);

// The message tree of a body: inflated as above, then parsed under a budget of values that a
// real page of changes never nears (every value costs a few dozen bytes of tree, so a text of
// bare zeros would otherwise grow several times over), `Malformed` for what does not parse.
[[nodiscard]] std::expected<json::Value, FrameError> decode_body(ByteView body,
                                                                 std::size_t text_limit = MAX_BODY_TEXT_LEN);

// The text of the member "t": `Malformed` "expected an object" or "no t".
[[nodiscard]] std::expected<std::string_view, FrameError> message_tag(const json::Value& message);

// Compact JSON text to body bytes: `TooLarge` past MAX_BODY_LEN.
[[nodiscard]] std::expected<Bytes, FrameError> encode_body(std::string_view text);

// Relay frames: what a device sends (type, target, body) and what it receives (type, sender,
// relay time, body).
inline constexpr std::uint8_t kRelayFrameType = 1;
inline constexpr std::size_t kReceivedHeaderLen = 25;
inline constexpr std::size_t kMaxFrameBodyLen = 1024 * 1024;

[[nodiscard]] Bytes relay_frame(const crypto::FrameTarget& target, ByteView body);

struct ReceivedFrame {
  crypto::DeviceId sender{};
  std::uint64_t relay_time = 0;
  ByteView body; // into the frame
};

// `Truncated` under 25 bytes, `FrameType` for a type other than 1, `TooLarge` for a body over 1 MiB.
[[nodiscard]] std::expected<ReceivedFrame, FrameError> read_relay_frame(ByteView frame);

// At most 32 characters (scalar values), none a control character (U+0000-U+001F, U+007F-U+009F).
[[nodiscard]] bool is_short_printable(std::string_view text);
// The first 32 characters of the text that are not control characters.
[[nodiscard]] std::string printable_prefix(std::string_view text);
// 1 to 32 bytes, a lower-case ASCII letter first, then lower-case letters and digits.
[[nodiscard]] bool is_platform_text(std::string_view text);
// This device's platform text.
[[nodiscard]] std::string_view platform_name();

} // namespace tessalytack::sync
