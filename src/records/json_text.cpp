#include "records/json_text.hpp"

#include "db/utf8.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <cstring>

namespace tessalytack::records {
namespace {

enum class Byte : std::uint8_t { plain, escaped, wide };

constexpr std::array<Byte, 256> kBytes = [] {
  std::array<Byte, 256> bytes{};
  for (std::size_t c = 0; c < 0x20; ++c)
    bytes[c] = Byte::escaped;
  bytes['"'] = bytes['\\'] = Byte::escaped;
  for (std::size_t c = 0x80; c < 0x100; ++c)
    bytes[c] = Byte::wide;
  return bytes;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
  case '"':
    out += "\\\"";
    return;
  case '\\':
    out += "\\\\";
    return;
  case '\b':
    out += "\\b";
    return;
  case '\f':
    out += "\\f";
    return;
  case '\n':
    out += "\\n";
    return;
  case '\r':
    out += "\\r";
    return;
  case '\t':
    out += "\\t";
    return;
  default:
    break;
  }
  constexpr std::string_view hex = "0123456789abcdef";
  out += "\\u00";
  out += hex[c >> 4];
  out += hex[c & 0xf];
}

// Whether any of the eight bytes in `word` needs a look of its own: a quote, a backslash, a C0
// control, or (until the text is known to be UTF-8) a byte of a wide character.
bool needs_a_look(std::uint64_t word, bool utf8_checked) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  std::uint64_t found =
      has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) | ((word - ones * 0x20) & ~word & highs);
  if (!utf8_checked)
    found |= word & highs;
  return found != 0;
}

} // namespace

void append_json_string_content(std::string& out, std::string_view text) {
  const std::size_t size = text.size();
  std::size_t run = 0;
  bool checked = false;
  std::size_t i = 0;
  while (i < size) {
    // Most bytes need nothing: they are passed over eight at a time.
    std::uint64_t word = 0;
    while (i + sizeof word <= size && (std::memcpy(&word, text.data() + i, sizeof word), !needs_a_look(word, checked)))
      i += sizeof word;
    if (i >= size)
      break;
    const auto c = static_cast<unsigned char>(text[i]);
    const Byte kind = kBytes[c];
    if (kind == Byte::plain) {
      ++i;
      continue;
    }
    if (kind == Byte::wide) {
      // The writer's own replacement of bad bytes, for the rare text that needs it.
      if (!checked && !db::is_valid_utf8(text.substr(i))) {
        out.append(text.substr(run, i - run));
        const std::string rest = nlohmann::ordered_json(std::string(text.substr(i)))
                                     .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        out.append(rest, 1, rest.size() - 2);
        return;
      }
      checked = true;
      ++i;
      continue;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    append_escape(out, c);
    ++i;
  }
  out.append(text.substr(run));
}

} // namespace tessalytack::records
