// Percent-encoding and -decoding over UTF-8 bytes, with the encode sets that URLs use,
// and the UTF-8 repair that turns invalid sequences into U+FFFD. Pure; any thread.
#pragma once

#include "base/hex_digit.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessalytack::url {

// A set of bytes that get percent-encoded. Bytes 0x7F and above are in every set, so
// encoding a UTF-8 string byte by byte encodes every non-ASCII code point.
class EncodeSet {
public:
  constexpr bool contains(unsigned char byte) const { return byte >= 0x7F || bits_[byte]; }
  constexpr bool contains(char byte) const { return contains(static_cast<unsigned char>(byte)); }

  // The set plus the given ASCII characters.
  constexpr EncodeSet with(std::string_view extra) const {
    EncodeSet result = *this;
    for (char c : extra)
      result.bits_[static_cast<unsigned char>(c)] = true;
    return result;
  }

  static constexpr EncodeSet c0_control() {
    EncodeSet set;
    for (int c = 0; c < 0x20; ++c)
      set.bits_[c] = true;
    return set;
  }

private:
  std::array<bool, 0x80> bits_{};
};

inline constexpr EncodeSet c0_control_set = EncodeSet::c0_control();
inline constexpr EncodeSet fragment_set = c0_control_set.with(" \"<>`");
inline constexpr EncodeSet query_set = c0_control_set.with(" \"#<>");
inline constexpr EncodeSet special_query_set = query_set.with("'");
inline constexpr EncodeSet path_set = query_set.with("?^`{}");
inline constexpr EncodeSet userinfo_set = path_set.with("/:;=@[\\]^|");
inline constexpr EncodeSet component_set = userinfo_set.with("$%&+,");
inline constexpr EncodeSet form_urlencoded_set = component_set.with("!'()~");

// Appends the bytes of text to out, each byte of the set as "%XX" (upper-case hex).
void percent_encode_append(std::string& out, std::string_view text, const EncodeSet& set);

// Appends one byte, percent-encoded when it is in the set.
inline void percent_encode_append(std::string& out, char byte, const EncodeSet& set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  const auto value = static_cast<unsigned char>(byte);
  if (set.contains(value)) {
    out.push_back('%');
    out.push_back(hex[value >> 4]);
    out.push_back(hex[value & 0xF]);
  } else {
    out.push_back(byte);
  }
}

// Appends text with every "%XX" (two hex digits) turned into its byte; a "%" without two
// hex digits after it stays as it is.
void percent_decode_append(std::string& out, std::string_view text);

inline constexpr bool is_ascii_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// True when text is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Appends text with each maximal invalid subsequence replaced by U+FFFD, as a UTF-8 decoder
// with replacement reads it.
void append_utf8_repaired(std::string& out, std::string_view text);

} // namespace tessalytack::url
