/*
 * Walks the text with a moving start offset and appends each non-blank piece, escaped, to one
 * output string.
 */
#include "html/text_paragraphs.hpp"

#include "html/html_escape.hpp"
#include "values/white_space.hpp"

namespace tessalytack::html {

std::string text_paragraphs_html(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find("\n\n", at);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view piece = values::trim_white_space(text.substr(at, end - at));
    if (!piece.empty()) {
      out += "<p>";
      append_html_escaped(out, piece);
      out += "</p>";
    }
    // For "a\n\nb" the offset goes 0, 3, 6; passing the size, 4, ends the loop.
    at = end + 2;
  }
  return out;
}

} // namespace tessalytack::html
