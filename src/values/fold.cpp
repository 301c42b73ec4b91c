#include "values/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tessalytack::values {

namespace {

constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;
constexpr char32_t kSmallIo = 0x0451;    // ё
constexpr char32_t kSmallIe = 0x0435;    // е
constexpr char32_t kFinalSigma = 0x03C2; // ς
constexpr char32_t kSmallSigma = 0x03C3; // σ

char32_t substitute(char32_t code_point) {
  if (code_point == kSmallIo)
    return kSmallIe;
  if (code_point == kFinalSigma)
    return kSmallSigma;
  return code_point;
}

} // namespace

void append_utf8(char32_t code_point, std::string& out) {
  char buffer[U8_MAX_LENGTH];
  std::int32_t length = 0;
  // Every code point handed here is a scalar value (the fold never makes surrogates).
  U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), length, static_cast<UChar32>(code_point));
  out.append(buffer, static_cast<std::size_t>(length));
}

void append_lower(char32_t code_point, std::string& out) {
  // U+0130 is the one character whose unconditional full lower case is two characters; every other
  // full mapping without context equals the simple one.
  if (code_point == kCapitalIWithDot) {
    out.push_back('i');
    append_utf8(kCombiningDotAbove, out);
    return;
  }
  append_utf8(static_cast<char32_t>(u_tolower(static_cast<UChar32>(code_point))), out);
}

void fold_text(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t at = 0;
  while (at < length) {
    if (bytes[at] < 0x80) {
      const char c = static_cast<char>(bytes[at++]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
      continue;
    }
    UChar32 code_point = 0;
    U8_NEXT(bytes, at, length, code_point);
    if (code_point < 0) {
      append_utf8(0xFFFD, out);
      continue;
    }
    if (code_point == kCapitalIWithDot) {
      append_lower(kCapitalIWithDot, out);
      continue;
    }
    append_utf8(substitute(static_cast<char32_t>(u_tolower(code_point))), out);
  }
}

std::string folded(std::string_view text) {
  std::string out;
  fold_text(text, out);
  return out;
}

} // namespace tessalytack::values
