// A 16-byte identifier (replica ids, record uids, device ids) with its text forms: written as
// canonical lower-case hyphenated text, read from any of the four standard forms. Any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::sync {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated (36 characters), 32 plain digits, hyphenated within braces, or "urn:uuid:" and the
  // hyphenated form; hexadecimal digits in either case.
  [[nodiscard]] static std::expected<Uuid, std::string> parse(std::string_view text);
  // 36 characters, lower case, groups of 8-4-4-4-12.
  std::string text() const;
  void append_text(std::string& out) const;
  // Ordered by the bytes, first byte most significant: the order of the canonical texts.
  auto operator<=>(const Uuid&) const = default;
};

} // namespace tessalytack::sync
