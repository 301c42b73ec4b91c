/*
 * Turns plain text into HTML paragraphs, splitting at double newlines, trimming each piece,
 * dropping empty ones and escaping markup characters.
 */
#include "web/text_paragraphs.hpp"

#include "values/white_space.hpp"

namespace tessalytack::web {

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
      for (const char c : piece) {
        switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        default:
          out.push_back(c);
        }
      }
      out += "</p>";
    }
    // Steps over both newlines; after the last piece this lands past text.size() and ends the
    // loop.
    at = end + 2;
  }
  return out;
}

} // namespace tessalytack::web
