/*
 * Converts between bytes and padded base64 text. Both directions go through a 24-bit word that
 * holds three bytes or four 6-bit digits, filled from the top, so a short last group leaves its
 * low bits zero. Encoding appends to the caller's string; decoding returns all the bytes or an
 * error text, never a partial result.
 */
#include "sync/protocol/base64.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' gives -1 like other characters outside the alphabet, so padding anywhere but at the very end
// is refused.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

} // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t word = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(word >> 18) & 63]);
    out.push_back(kAlphabet[(word >> 12) & 63]);
    out.push_back(kAlphabet[(word >> 6) & 63]);
    out.push_back(kAlphabet[word & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0)
    return;
  // One left byte 0x4d makes the word 0x4d0000, whose top two digits are 19 and 16: "TQ==".
  const std::uint32_t word = (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
  out.push_back(kAlphabet[(word >> 18) & 63]);
  out.push_back(kAlphabet[(word >> 12) & 63]);
  out.push_back(left == 2 ? kAlphabet[(word >> 6) & 63] : '=');
  out.push_back('=');
}

std::string base64_text(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::unexpected(fmt::format("base64 of {} characters is not padded to a multiple of 4", text.size()));
  std::size_t padding = 0;
  // Counts at most two '='; in "====" the first two are still read as digits and fail.
  if (!text.empty() && text.back() == '=')
    padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    const std::size_t digits = last ? 4 - padding : 4;
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[at + k];
      // Padding shifts in zeros so that the bytes keep their places in the word: "TR==" gives
      // 0x4d1000, whose set bit below the first byte fails the check for unused bits.
      if (k >= digits) {
        word <<= 6;
        continue;
      }
      const int value = sextet(c);
      if (value < 0)
        return std::unexpected(fmt::format("invalid base64 character at {}", at + k + 1));
      word = (word << 6) | static_cast<std::uint32_t>(value);
    }
    out.push_back(static_cast<std::uint8_t>(word >> 16));
    if (digits >= 3)
      out.push_back(static_cast<std::uint8_t>(word >> 8));
    if (digits == 4)
      out.push_back(static_cast<std::uint8_t>(word));
    // Canonical form: the bits that no byte uses must be zero.
    if ((digits == 2 && (word & 0xffff) != 0) || (digits == 3 && (word & 0xff) != 0))
      return std::unexpected(std::string("base64 with non-zero trailing bits"));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64_exact(std::string_view text, std::size_t size) {
  auto bytes = decode_base64(text);
  if (!bytes)
    return bytes;
  if (bytes->size() != size)
    return std::unexpected(fmt::format("{} bytes, expected {}", bytes->size(), size));
  return bytes;
}

} // namespace tessalytack::sync
