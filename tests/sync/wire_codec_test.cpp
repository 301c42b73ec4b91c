/*
 * Checks the byte layer of sync messages: body text packed as raw deflate, the texts of errors,
 * the rules for short texts, and the header of relay frames. Size limits are tried at the exact
 * value and just beyond it, and the kind of the error shows which check refused the input.
 * noisy_json and compressed_size work together to reach a given compressed size, while the other
 * tests build their input directly. The tests share no changing state, so they can run in any
 * order.
 */
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/wire_error_code.hpp"
#include "wire_bytes.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>

namespace tessalytack::sync {
namespace {

using Kind = FrameError::Kind;

// Text that deflate cannot shrink much: a JSON object with a long string of pseudo-random letters.
std::string noisy_json(std::size_t letters) {
  std::string text = R"({"t":"x","p":")";
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < letters; ++i) {
    // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same everywhere, and
    // a longer text starts with the same letters as a shorter one.
    state = state * 1103515245u + 12345u;
    // The remainders pick one of 26 letters and bit 24 chooses the case: letter 2 with the bit set
    // is 'A' + 2 + 32, or 'c'. Letters need no JSON escape, so the count is also the string's
    // length.
    text.push_back(static_cast<char>('A' + (state >> 16) % 52 % 26 + ((state >> 24) & 1) * 32));
  }
  return text + "\"}";
}

std::size_t compressed_size(std::size_t letters) {
  auto body = compress_body(noisy_json(letters));
  // A refused text counts as one byte over the limit, so the search can compare sizes without
  // handling errors.
  return body ? body->size() : MAX_BODY_LEN + 1;
}

TEST(BodyCodec, HoldsTheCompressedLimitOnBothSides) {
  // Find the text that compresses to exactly the limit.
  std::size_t low = MAX_BODY_LEN, high = 2 * MAX_BODY_LEN;
  // low must fit and high must not. A random choice among 52 letters carries about 5.7 bits, so
  // the text shrinks to roughly 0.7 of its length and the limit lies between one and two times
  // MAX_BODY_LEN letters.
  while (low + 1 < high) {
    std::size_t mid = (low + high) / 2;
    (compressed_size(mid) <= MAX_BODY_LEN ? low : high) = mid;
  }
  // The compressed size need not rise evenly with the letters, so halving may stop at a size below
  // the limit. The walk goes on from there, and the assertion catches a size that jumps past it.
  while (compressed_size(low) < MAX_BODY_LEN)
    ++low;
  ASSERT_EQ(compressed_size(low), MAX_BODY_LEN);
  std::string text = noisy_json(low);
  auto body = compress_body(text);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(inflate_body(*body).value(), text);

  // Several lengths can compress to the same size, so one more letter is not always enough to go
  // over.
  std::size_t over = low + 1;
  while (compressed_size(over) == MAX_BODY_LEN)
    ++over;
  EXPECT_EQ(compress_body(noisy_json(over)).error().kind, Kind::TooLarge);
  // One byte too many is refused before inflating: these bytes are no deflate stream at all.
  Bytes too_long(MAX_BODY_LEN + 1, 0xff);
  EXPECT_EQ(inflate_body(too_long).error().kind, Kind::TooLarge);
  // At exactly the limit the bytes do reach the inflater, which refuses them: the low bits of 0xff
  // announce a block type that deflate reserves.
  EXPECT_EQ(inflate_body(Bytes(MAX_BODY_LEN, 0xff)).error().kind, Kind::Inflate);
}

TEST(BodyCodec, HoldsTheTextLimitWhenInflating) {
  // Spaces shrink to almost nothing, so only the limit on the text is in play here. The braces
  // make it an empty JSON object, and size must be at least 1. value() throws on an error, so
  // compress_body has to accept even the text that is one byte too long.
  auto body_of = [](std::size_t size) {
    std::string text(size, ' ');
    text.front() = '{';
    text.back() = '}';
    return compress_body(text).value();
  };
  Bytes largest = body_of(MAX_BODY_TEXT_LEN);
  auto exact = inflate_body(largest);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), MAX_BODY_TEXT_LEN);
  auto tree = decode_body(largest);
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  // The empty object is a valid body, so the failure comes only when its tag is read.
  EXPECT_EQ(message_tag(*tree).error().message(), "malformed: no t");
  EXPECT_EQ(decode_body(body_of(MAX_BODY_TEXT_LEN + 1)).error().kind, Kind::TooLarge);
  // A smaller limit for pair messages.
  EXPECT_TRUE(inflate_body(body_of(MAX_PAIR_TEXT_LEN), MAX_PAIR_TEXT_LEN).has_value());
  EXPECT_EQ(inflate_body(body_of(MAX_PAIR_TEXT_LEN + 1), MAX_PAIR_TEXT_LEN).error().kind, Kind::TooLarge);
}

TEST(BodyCodec, RefusesWhatIsNotOneRawDeflateStream) {
  std::string text = R"({"t":"pull","vector":{}})";
  // The same text with gzip's wrapper.
  z_stream stream{};
  // Adding 16 to the window bits asks zlib for a gzip wrapper.
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  Bytes gzip(256);
  stream.next_in = reinterpret_cast<Bytef*>(text.data());
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = gzip.data();
  stream.avail_out = static_cast<uInt>(gzip.size());
  // The output has ample room for this short text, so one call with Z_FINISH ends the stream, and
  // avail_out then tells how much to cut off.
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  gzip.resize(gzip.size() - stream.avail_out);
  deflateEnd(&stream);
  ASSERT_EQ(gzip[0], 0x1f);

  Bytes body = compress_body(text).value();
  // One stream lacks its last byte and the next has a byte left over, so the input must end
  // exactly where the stream does.
  Bytes cut(body.begin(), body.end() - 1);
  Bytes trailing = body;
  trailing.push_back(0);
  for (const Bytes& refused : {gzip, cut, trailing, Bytes{}})
    EXPECT_EQ(inflate_body(refused).error(), FrameError::of(Kind::Inflate)) << testing::to_hex(refused);
  EXPECT_EQ(FrameError::of(Kind::Inflate).message(), "not raw deflate");
}

TEST(FrameErrors, DisplayTheirTexts) {
  // A frame type is shown as two hex digits, 7 as 0x07, but a body version or kind in decimal.
  const std::pair<FrameError, const char*> cases[] = {
      {FrameError::of(Kind::Truncated), "truncated"},
      {FrameError::of_byte(Kind::FrameType, 7), "unknown frame type 0x07"},
      {FrameError::of_byte(Kind::FrameType, 255), "unknown frame type 0xff"},
      {FrameError::of(Kind::TooLarge), "too large"},
      {FrameError::malformed("no t"), "malformed: no t"},
      {FrameError::of_byte(Kind::UnknownVersion, 2), "unknown body version 2"},
      {FrameError::of_byte(Kind::UnknownKind, 3), "unknown body kind 3"},
      {FrameError::unknown_message("ping"), "unknown message ping"},
      {FrameError::unknown_field("pull.x"), "unknown field pull.x"},
      {FrameError::outdated("pair_offer"), "outdated message pair_offer"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.message(), text);
}

TEST(WireErrorCodes, ReadEveryOtherTextAsUnknown) {
  for (auto code :
       {WireErrorCode::update_needed, WireErrorCode::clock_skew, WireErrorCode::rejected, WireErrorCode::bad_signature,
        WireErrorCode::expired, WireErrorCode::busy, WireErrorCode::outdated, WireErrorCode::unknown})
    EXPECT_EQ(wire_error_code_from_text(wire_error_code_text(code)), code);
  EXPECT_EQ(wire_error_code_text(WireErrorCode::update_needed), "update_needed");
  for (const char* text : {"paused", "Busy", "", "unknown"})
    EXPECT_EQ(wire_error_code_from_text(text), WireErrorCode::unknown) << text;
  // The original text is not kept: "paused" goes out again as "unknown".
  EXPECT_EQ(wire_error_code_text(wire_error_code_from_text("paused")), "unknown");
}

TEST(ShortTexts, CountCharactersAndRefuseControls) {
  // The limit of 32 is in characters, not bytes. U+0085 is a control character beyond ASCII, so
  // looking for bytes below 0x20 would miss it, and a lone 0xff is not UTF-8.
  const std::pair<std::string, bool> printable[] = {
      {"", true},
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"a\tb", false},
      {"a\u0085b", false},
      {"a\x7f", false},
      {"é" + std::string(31, 'e'), true}, // 32 characters in 33 bytes
      {"\xff", false},
  };
  for (const auto& [text, expected] : printable)
    EXPECT_EQ(is_short_printable(text), expected) << text;

  EXPECT_EQ(printable_prefix(std::string(40, 'x')), std::string(32, 'x'));
  // Control characters are dropped before the limit is counted: 40 pairs of "b" and tab give 32
  // letters, not 16.
  std::string tabbed;
  for (int i = 0; i < 40; ++i)
    tabbed += "b\t";
  EXPECT_EQ(printable_prefix(tabbed), std::string(32, 'b'));
  EXPECT_EQ(printable_prefix("1.4.2"), "1.4.2");
  EXPECT_EQ(printable_prefix("a\u0085é"), "aé");

  // The last text has 26 + 6 = 32 characters, the longest allowed; the refused list ends with one
  // of 33. Digits may follow a letter but not come first.
  for (const char* text : {"linux", "linux2", "a", "abcdefghijklmnopqrstuvwxyzabcdef"})
    EXPECT_TRUE(is_platform_text(text)) << text;
  for (const char* text : {"", "Linux", "2linux", "lin-ux", "lin ux", "linüx", "abcdefghijklmnopqrstuvwxyzabcdefg"})
    EXPECT_FALSE(is_platform_text(text)) << text;
  // This holds only where the tests run on Linux.
  EXPECT_EQ(platform_name(), "linux");
}

TEST(RelayFrames, CarryTheTargetAndAreCheckedOnArrival) {
  Bytes body = {9, 9};
  Bytes to_all = relay_frame(crypto::FrameTarget::everyone(), body);
  // An outgoing frame is the type byte, 16 target bytes and the body, with no sender or time.
  EXPECT_EQ(testing::to_hex(to_all), "01" + std::string(32, 'f') + "0909");
  Bytes to_none = relay_frame(crypto::FrameTarget::none(), body);
  EXPECT_EQ(testing::to_hex(to_none), "01" + std::string(32, '0') + "0909");

  // 25 bytes are the whole header of a received frame: type, 16 for the sender and 8 for the time.
  // The time has its highest byte first, so 0x05 at index 24 reads as 5.
  Bytes received(25, 0);
  received[0] = 1;
  received[1] = 0xab;
  received[24] = 0x05;
  auto read = read_relay_frame(received);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sender[0], 0xab);
  EXPECT_EQ(read->relay_time, 5u);
  EXPECT_TRUE(read->body.empty());
  EXPECT_EQ(read_relay_frame(Bytes(received.begin(), received.end() - 1)).error().kind, Kind::Truncated);
  // The limit of 1 MiB is for the body alone, with the 25 header bytes on top.
  Bytes largest(25 + 1024 * 1024, 0);
  largest[0] = 1;
  EXPECT_TRUE(read_relay_frame(largest).has_value());
  largest.push_back(0);
  EXPECT_EQ(read_relay_frame(largest).error().kind, Kind::TooLarge);
  received[0] = 2;
  EXPECT_EQ(read_relay_frame(received).error(), FrameError::of_byte(Kind::FrameType, 2));
}

} // namespace
} // namespace tessalytack::sync
