/*
 * Cleans and shortens text in one pass over its UTF-8 bytes. Both public functions rest on
 * append_kept, which skips the dropped characters, counts the kept ones and reports whether the
 * limit left any out; cut_text turns that report into an ellipsis.
 */
#include "mcp_tools/answer_text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace tessalytack::mcp_tools {
namespace {

bool dropped(char32_t c) {
  if (c < 0x20)
    return c != '\t' && c != '\n';
  return (c >= 0x7F && c <= 0x9F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF || (c >= 0xE0000 && c <= 0xE007F);
}

// Appends the kept characters of the text to out, at most `limit` of them, copying runs of kept
// bytes at once; answers whether a kept character was left over.
bool append_kept(std::string_view text, std::size_t limit, std::string& out) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::size_t count = 0;
  std::int32_t run = 0;
  const auto flush = [&](std::int32_t until) {
    out.append(text.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(until - run)));
  };
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = bytes[i];
    if (c < 0x80)
      ++i;
    else
      U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for ill-formed bytes.
    const bool valid = c >= 0;
    if (valid && dropped(static_cast<char32_t>(c))) {
      flush(start);
      run = i;
      continue;
    }
    // The limit is tested only once a further kept character turns up. With a limit of 3, "abc"
    // and a trailing zero-width space count as complete, while "abcd" stops after "abc" and
    // returns true.
    if (count == limit) {
      flush(start);
      return true;
    }
    ++count;
    if (!valid) {
      flush(start);
      out += "\uFFFD";
      run = i;
    }
  }
  flush(length);
  return false;
}

} // namespace

std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_kept(text, text.size(), out);
  return out;
}

std::string cut_text(std::string_view text, std::size_t limit) {
  std::string out;
  // A character takes at most four UTF-8 bytes, and the ellipsis takes three.
  out.reserve(std::min(text.size(), limit * 4) + 3);
  if (append_kept(text, limit, out))
    out += "\u2026";
  return out;
}

} // namespace tessalytack::mcp_tools
