#include "web/html_escape.hpp"

namespace tessalytack::web {

void append_html_escaped(std::string& out, std::string_view text, EscapeFor where) {
  for (const char c : text) {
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
    case '"':
      if (where == EscapeFor::attribute)
        out += "&quot;";
      else
        out += c;
      break;
    default:
      out += c;
    }
  }
}

std::string html_escaped(std::string_view text, EscapeFor where) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text, where);
  return out;
}

} // namespace tessalytack::web
