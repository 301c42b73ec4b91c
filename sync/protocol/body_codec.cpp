/*
 * Turns message text into size-limited raw deflate bodies and back, and puts bodies into or takes
 * them out of binary relay frames. On the way in, read_relay_frame splits off the header,
 * decode_body inflates the body and parses it under a value budget, and message_tag reads the kind
 * from the resulting tree. The size limits apply while data is being produced, so a small body
 * cannot grow into unbounded text. The remaining helpers check or trim short texts by Unicode
 * scalar. No state is kept between calls.
 */
#include "sync/protocol/body_codec.hpp"

#include "base/try.hpp"
#include "sync/protocol/json/parse.hpp"

#include <zlib.h>

#include <algorithm>
#include <optional>

namespace tessalytack::sync {
namespace {

constexpr int kLevel = 6;
// A negative window size makes zlib use raw deflate, with no header or checksum, over a 32 KiB
// window; both directions must use the same form.
constexpr int kRawWindow = -15;

// One scalar value from valid UTF-8; none for a broken sequence.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  // The lead byte's high bits give the length; a stray continuation byte or a lead of 0xf8 and
  // above gives 0 and is refused.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
  if (length == 0 || at + length > text.size())
    return std::nullopt;
  // The mask drops the length marker: a two-byte lead keeps 0x7f >> 2 = 0x1f, its low five bits.
  char32_t value = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80)
      return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3f);
  }
  // Smallest value allowed for each length, which refuses overlong forms: c0 80 decodes to 0,
  // below 0x80. Surrogates and values past 0x10ffff are refused too.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
    return std::nullopt;
  at += length;
  return value;
}

bool is_control(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

} // namespace

std::expected<Bytes, FrameError> compress_body(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, kLevel, Z_DEFLATED, kRawWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  // One byte past the limit tells a body that is too large without compressing all of it.
  Bytes out(std::min<std::size_t>(deflateBound(&stream, static_cast<uLong>(text.size())), MAX_BODY_LEN + 1));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  int status = deflate(&stream, Z_FINISH);
  std::size_t produced = out.size() - stream.avail_out;
  deflateEnd(&stream);
  // When the output fills before the input is used up, deflate does not report Z_STREAM_END, so
  // that case also ends as TooLarge.
  if (status != Z_STREAM_END || produced > MAX_BODY_LEN)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  out.resize(produced);
  return out;
}

// With a limit of 10000 and a 500-byte body the buffer grows 4096, 8192, 10001; longer text fills
// the last byte and stops there as TooLarge, while exactly 10000 bytes still pass.
std::expected<std::string, FrameError> inflate_body(ByteView body, std::size_t text_limit) {
  if (body.size() > MAX_BODY_LEN)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  z_stream stream{};
  if (inflateInit2(&stream, kRawWindow) != Z_OK)
    return std::unexpected(FrameError::of(FrameError::Kind::Inflate));
  // Keep one byte more than the limit, so that an excess shows; grow as the text does.
  const std::size_t cap = text_limit + 1;
  std::string text(std::min<std::size_t>(cap, std::max<std::size_t>(4096, body.size() * 4)), '\0');
  stream.next_in = const_cast<Bytef*>(body.data());
  stream.avail_in = static_cast<uInt>(body.size());
  std::size_t produced = 0;
  int status = Z_OK;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(text.data() + produced);
    stream.avail_out = static_cast<uInt>(text.size() - produced);
    status = inflate(&stream, Z_NO_FLUSH);
    produced = text.size() - stream.avail_out;
    // Z_BUF_ERROR only means that no progress was possible, so the checks below decide between
    // growing the buffer and giving up.
    if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR))
      break;
    if (produced >= cap)
      break;
    if (stream.avail_out != 0) {
      // Room left but no progress: the input ended inside the stream.
      status = Z_DATA_ERROR;
      break;
    }
    text.resize(std::min(cap, text.size() * 2));
  }
  // Input left after the stream's end is refused, so nothing can ride behind a valid body.
  bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);
  // Tested before the status: stopping at the cap leaves the status short of Z_STREAM_END, which
  // would otherwise be reported as a broken stream.
  if (produced > text_limit)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  if (status != Z_STREAM_END || trailing)
    return std::unexpected(FrameError::of(FrameError::Kind::Inflate));
  text.resize(produced);
  return text;
}

// The constant lets very short texts through: 120 bytes may hold 120 / 12 + 16 = 26 values.
std::size_t value_budget(std::size_t text_length) {
  // The tightest real text, a page of deletions, spends about 15 bytes per value; a text of bare
  // zeros spends 2, and a value costs a few dozen bytes of tree.
  return text_length / 12 + 16;
}

std::expected<json::Value, FrameError> decode_body(ByteView body, std::size_t text_limit) {
  std::string text = TRY(inflate_body(body, text_limit));
  // The budget follows the inflated length, not the body's, since the text is what the parser
  // turns into a tree.
  auto tree = json::parse(text, json::ParseOptions{json::RepeatedNames::KeepLast, value_budget(text.size())});
  if (!tree)
    return std::unexpected(FrameError::malformed(std::move(tree).error()));
  return std::move(*tree);
}

// The result is a view that owns no characters, so the message must outlive it.
std::expected<std::string_view, FrameError> message_tag(const json::Value& message) {
  if (message.members() == nullptr)
    return std::unexpected(FrameError::malformed("expected an object"));
  const json::Value* tag = message.find("t");
  if (tag == nullptr || tag->text() == nullptr)
    return std::unexpected(FrameError::malformed("no t"));
  return std::string_view(*tag->text());
}

std::expected<Bytes, FrameError> encode_body(std::string_view text) { return compress_body(text); }

Bytes relay_frame(const crypto::FrameTarget& target, ByteView body) {
  Bytes out;
  // One type byte and 16 bytes of device id come before the body.
  out.reserve(17 + body.size());
  out.push_back(kRelayFrameType);
  crypto::DeviceId to = target.bytes();
  out.insert(out.end(), to.begin(), to.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::expected<ReceivedFrame, FrameError> read_relay_frame(ByteView frame) {
  if (frame.empty())
    return std::unexpected(FrameError::of(FrameError::Kind::Truncated));
  // The type is judged before the length, so a short frame of another type is reported by its
  // type; the empty check above makes reading frame[0] valid.
  if (frame[0] != kRelayFrameType)
    return std::unexpected(FrameError::of_byte(FrameError::Kind::FrameType, frame[0]));
  if (frame.size() < kReceivedHeaderLen)
    return std::unexpected(FrameError::of(FrameError::Kind::Truncated));
  if (frame.size() > kReceivedHeaderLen + kMaxFrameBodyLen)
    return std::unexpected(FrameError::of(FrameError::Kind::TooLarge));
  ReceivedFrame out;
  std::copy(frame.begin() + 1, frame.begin() + 17, out.sender.begin());
  // Eight bytes, most significant first: a field ending in 01 02 after zeros reads as 258.
  for (std::size_t i = 17; i < 25; ++i)
    out.relay_time = (out.relay_time << 8) | frame[i];
  out.body = frame.subspan(kReceivedHeaderLen);
  return out;
}

// Counts scalars, not bytes, so 32 four-byte characters pass; a 33rd scalar fails. Empty text
// passes.
bool is_short_printable(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t count = 0; at < text.size(); ++count) {
    auto c = next_scalar(text, at);
    if (!c || count == 32 || is_control(*c))
      return false;
  }
  return true;
}

// Dropped bytes and control characters do not count towards the 32 kept, so the scan can run well
// past the 32nd character of the input.
std::string printable_prefix(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t kept = 0; at < text.size() && kept < 32;) {
    std::size_t start = at;
    auto c = next_scalar(text, at);
    if (!c) {
      // Not UTF-8: skip the byte, it cannot be shown.
      at = start + 1;
      continue;
    }
    if (is_control(*c))
      continue;
    out.append(text.substr(start, at - start));
    ++kept;
  }
  return out;
}

// Unlike the scalar checks above, this one is plain ASCII: "linux" passes, while "x86_64" fails on
// the underscore and "9p" on its first character.
bool is_platform_text(std::string_view text) {
  if (text.empty() || text.size() > 32 || text[0] < 'a' || text[0] > 'z')
    return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string_view platform_name() { return "linux"; }

} // namespace tessalytack::sync
