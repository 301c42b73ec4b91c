/*
 * Builds the JSON reader's failures, each a kind paired with its finished text. The functions in
 * `found` name the offending value, and that name is what invalid_type and invalid_value take
 * first. Unknown keys and words share a helper that lists the accepted ones. Strings pass through
 * an escaper built on ICU, doubles through a layout built on std::to_chars.
 */
#include "records/read_error.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessalytack::records {

namespace {

// Accepted keys or words: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  // Both callers deal with an empty list first; here it would give a bare "one of ".
  if (names.size() == 1)
    return fmt::format("`{}`", names[0]);
  if (names.size() == 2)
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i)
    text += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return text;
}

// True for characters that would be unseen or merge with a neighbour: the combining accent U+0301
// is caught by the first test, the zero width space U+200B as a format character.
bool escaped_in_quotes(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))
    return true;
  switch (u_charType(c)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_SURROGATE:
  case U_PRIVATE_USE_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
    return true;
  case U_SPACE_SEPARATOR:
    return c != ' ';
  default:
    return false;
  }
}

// The text between double quotes with quotes, backslashes, control and invisible
// characters escaped, so that the person sees exactly which text was refused.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one character, so start to i is its byte range. Ill-formed UTF-8 gives a
    // negative c.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\uFFFD";
      continue;
    }
    switch (c) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '"':
      out += "\\\"";
      break;
    default:
      if (escaped_in_quotes(c))
        out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
      else
        out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

} // namespace

std::string shortest_number_text(double value) {
  if (std::isnan(value))
    return "NaN";
  if (std::isinf(value))
    return value < 0 ? "-inf" : "inf";
  // signbit also sees the sign of negative zero, which compares equal to zero, so that value gives
  // "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  value = std::fabs(value);
  if (value == 0)
    return out + "0.0";
  // Shortest round-trip digits in scientific form "d.ddde±x", then laid out afresh.
  char buffer[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double, at
  // most 17, so 64 bytes are ample. It adds no terminating null.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e))
    if (c != '.')
      digits += c;
  // atoi needs a terminated string, hence the copy, and accepts the plus sign of "e+03".
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  // The value is digits × 10^k and lies in [10^(kk-1), 10^kk).
  const int k = exponent - (length - 1);
  // kk is where the decimal point falls, counted from the first digit. For 1234.5 the digits are
  // 12345 and the exponent 3, so k is -1, kk is 4 and the digits split after the fourth.
  const int kk = exponent + 1;
  // Whole numbers below 10^16: 1e15 has kk 16 and is written out in full with ".0", while 1e16 has
  // kk 17 and stays "1e16".
  if (k >= 0 && kk <= 16)
    return out + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  if (kk > 0 && kk <= 16)
    return out + digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  // 0.001 has kk -2, so two zeros go before its digit. The limit is kk -4, as in 0.00001; 1e-6 has
  // kk -5 and keeps its exponent.
  if (kk > -5 && kk <= 0)
    return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  if (length == 1)
    return out + digits + "e" + std::to_string(kk - 1);
  return out + digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
}

namespace found {
std::string null() { return "null"; }
std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
// Whole doubles keep their ".0", which tells 1.0 from the integer 1.
std::string floating(double value) { return fmt::format("floating point `{}`", shortest_number_text(value)); }
std::string string(std::string_view value) { return "string " + quoted(value); }
std::string sequence() { return "sequence"; }
std::string map() { return "map"; }
std::string bytes() { return "byte array"; }
} // namespace found

ReadError missing_field(std::string_view key) {
  return {ReadErrorKind::missing_field, fmt::format("missing field `{}`", key)};
}

ReadError duplicate_field(std::string_view key) {
  return {ReadErrorKind::duplicate_field, fmt::format("duplicate field `{}`", key)};
}

ReadError unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  if (keys.empty())
    return {ReadErrorKind::unknown_field, fmt::format("unknown field `{}`, there are no fields", key)};
  return {ReadErrorKind::unknown_field, fmt::format("unknown field `{}`, expected {}", key, one_of(keys))};
}

ReadError unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  if (words.empty())
    return {ReadErrorKind::unknown_variant, fmt::format("unknown variant `{}`, there are no variants", word)};
  return {ReadErrorKind::unknown_variant, fmt::format("unknown variant `{}`, expected {}", word, one_of(words))};
}

ReadError invalid_type(std::string_view found, std::string_view wanted) {
  return {ReadErrorKind::invalid_type, fmt::format("invalid type: {}, expected {}", found, wanted)};
}

ReadError invalid_value(std::string_view found, std::string_view wanted) {
  return {ReadErrorKind::invalid_value, fmt::format("invalid value: {}, expected {}", found, wanted)};
}

ReadError invalid_length(std::size_t given, std::string_view wanted) {
  return {ReadErrorKind::invalid_length, fmt::format("invalid length {}, expected {}", given, wanted)};
}

ReadError syntax_error(std::string_view detail) { return {ReadErrorKind::syntax, std::string(detail)}; }

} // namespace tessalytack::records
