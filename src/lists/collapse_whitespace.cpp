/*
 * Walks the text once and gives each character a verdict instead of removing it. White space goes
 * in as dropped and is remembered by index; the next visible character goes back and turns one of
 * the run into the space that stays.
 */
#include "lists/collapse_whitespace.hpp"

#include "lists/clean_line.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <optional>

namespace tessalytack::lists {

std::vector<records::MarkedChar> collapse_whitespace(std::string_view text) {
  using records::CharMark;
  std::vector<records::MarkedChar> marked;
  // The white space since the last visible character, all dropped until a visible one follows.
  std::vector<std::size_t> run;
  bool seen_visible = false;
  // The keep marks of the valid characters, in step with the walk below.
  const std::vector<KeptChar> marks = mark_format_chars(text);
  std::size_t valid = 0;
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(text.data(), at, length, c);
    if (c < 0) {
      marked.push_back({U'\uFFFD', CharMark::dropped});
      continue;
    }
    const auto code_point = static_cast<char32_t>(c);
    // mark_format_chars leaves out bytes that are not UTF-8, so `valid` moves on only after those
    // were handled above; otherwise the marks would slip against the text.
    const bool format_kept = marks[valid++].keep;
    if (!format_kept) {
      marked.push_back({code_point, CharMark::dropped});
      continue;
    }
    if (u_isUWhiteSpace(c)) {
      run.push_back(marked.size());
      marked.push_back({code_point, CharMark::dropped});
      continue;
    }
    if (is_control_char(code_point)) {
      marked.push_back({code_point, CharMark::dropped});
      continue;
    }
    // A run before the first visible character stays dropped, and so does one at the end, which
    // nothing follows. Tab and space keep the space; tab and line feed mark the tab as the space.
    if (seen_visible && !run.empty()) {
      std::optional<std::size_t> plain_space;
      for (const std::size_t index : run)
        if (marked[index].code_point == U' ') {
          plain_space = index;
          break;
        }
      if (plain_space)
        marked[*plain_space].mark = CharMark::kept;
      else
        marked[run.front()].mark = CharMark::space;
    }
    run.clear();
    seen_visible = true;
    marked.push_back({code_point, CharMark::kept});
  }
  return marked;
}

} // namespace tessalytack::lists
