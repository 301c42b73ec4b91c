/*
 * Copies text byte by byte and replaces the characters that markup would read as its own; two
 * flags taken from `where` decide how quotes, white space and control characters are treated.
 */
#include "web/html_escape.hpp"

namespace tessalytack::web {

void append_html_escaped(std::string& out, std::string_view text, EscapeFor where) {
  const bool xml = where == EscapeFor::xml_text || where == EscapeFor::xml_attribute;
  const bool attribute = where == EscapeFor::attribute || where == EscapeFor::xml_attribute;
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
      if (attribute || xml)
        out += "&quot;";
      else
        out += c;
      break;
    case '\'':
      if (xml)
        out += "&apos;";
      else
        out += c;
      break;
    case '\r':
      if (xml)
        out += "&#13;";
      else
        out += c;
      break;
    case '\t':
    case '\n':
      // An XML parser turns a raw tab or line break in an attribute value into a space; a
      // reference keeps it.
      if (xml && attribute)
        out += c == '\t' ? "&#9;" : "&#10;";
      else
        out += c;
      break;
    default:
      // XML 1.0 does not allow these control characters, so they are dropped. The cast keeps UTF-8
      // bytes of 0x80 and above from comparing as negative.
      if (!xml || static_cast<unsigned char>(c) >= 0x20)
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
