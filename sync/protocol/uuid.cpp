/*
 * Turns identifiers between sixteen raw bytes and text. Reading strips a urn prefix or a pair of
 * braces first, which settles the length the remainder must have, then fills the bytes digit by
 * digit; failures come back as a message, not an exception. Writing knows a single layout, so a
 * value read from another form does not come back as it was typed.
 */
#include "sync/protocol/uuid.hpp"

#include "sync/protocol/hex_digit.hpp"

#include <fmt/format.h>

namespace tessalytack::sync {

namespace {

bool starts_with_urn(std::string_view text) {
  if (text.size() < 9)
    return false;
  constexpr std::string_view kUrn = "urn:uuid:";
  for (std::size_t i = 0; i < kUrn.size(); ++i) {
    const char c = text[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kUrn[i])
      return false;
  }
  return true;
}

} // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  std::string_view rest = text;
  const bool urn = starts_with_urn(rest);
  if (urn)
    rest.remove_prefix(9);
  else if (rest.size() == 38 && rest.front() == '{' && rest.back() == '}')
    rest = rest.substr(1, 36);
  const bool hyphenated = rest.size() == 36;
  // A urn prefix leaves only the 36-character form allowed; 32 plain digits pass only when nothing
  // was stripped.
  if (!hyphenated && (urn || rest.size() != 32))
    return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", rest.size()));
  Uuid id;
  std::size_t digit = 0;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Offsets into the text, hyphens counted; append_text uses byte indexes 4, 6, 8 and 10 for the
    // same places.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (rest[i] != '-')
        return std::unexpected(fmt::format("invalid group separator: expected `-`, found `{}` at {}", rest[i], i + 1));
      continue;
    }
    const int value = hex_value(rest[i]);
    if (value < 0)
      return std::unexpected(fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", rest[i], i + 1));
    // The first digit of a pair is the high half: "a7" stores 0xa0, then ors in 7. This relies on
    // the bytes starting at zero.
    id.bytes[digit / 2] = static_cast<std::uint8_t>(id.bytes[digit / 2] | (digit % 2 == 0 ? value << 4 : value));
    ++digit;
  }
  return id;
}

void Uuid::append_text(std::string& out) const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Filled whole and appended once: a changes page writes several of these for every field.
  char text[36];
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text[at++] = '-';
    text[at++] = kDigits[bytes[i] >> 4];
    text[at++] = kDigits[bytes[i] & 0x0f];
  }
  out.append(text, sizeof text);
}

std::string Uuid::text() const {
  std::string out;
  out.reserve(36);
  append_text(out);
  return out;
}

} // namespace tessalytack::sync
