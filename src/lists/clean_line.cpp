#include "lists/clean_line.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tessalytack::lists {

std::optional<std::string> clean_line(std::string_view text, std::optional<std::size_t> limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t characters = 0;
  bool space_pending = false;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0 || u_charType(c) == U_CONTROL_CHAR) {
      // A line break or tab is white space before it is a control character.
      if (c >= 0 && u_isUWhiteSpace(c))
        space_pending = !out.empty();
      continue;
    }
    if (u_isUWhiteSpace(c)) {
      space_pending = !out.empty();
      continue;
    }
    if (limit && characters + (space_pending ? 1 : 0) >= *limit)
      break;
    if (space_pending) {
      out += ' ';
      ++characters;
      space_pending = false;
    }
    out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(at - start)));
    ++characters;
  }
  if (out.empty())
    return std::nullopt;
  return out;
}

} // namespace tessalytack::lists
