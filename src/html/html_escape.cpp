#include "html/html_escape.hpp"

#include <array>
#include <cstddef>

namespace tessalytack::html {

namespace {

using Special = std::array<bool, 256>;

// The characters a form does not copy as they are; the rest go out in runs, a whole picture's
// data: address at once rather than a character at a time.
constexpr Special special_for(EscapeFor where) {
  const bool xml = where == EscapeFor::xml_text || where == EscapeFor::xml_attribute;
  Special special{};
  special['&'] = special['<'] = special['>'] = true;
  special['"'] = xml || where == EscapeFor::attribute;
  if (xml) {
    special['\''] = true;
    for (std::size_t c = 0; c < 0x20; ++c)
      special[c] = true;
  }
  return special;
}

constexpr std::array<Special, 4> kSpecial{special_for(EscapeFor::text), special_for(EscapeFor::attribute),
                                          special_for(EscapeFor::xml_text), special_for(EscapeFor::xml_attribute)};

} // namespace

void append_html_escaped(std::string& out, std::string_view text, EscapeFor where) {
  // Only XML marks tabs, line feeds and the other controls.
  const bool attribute = where == EscapeFor::attribute || where == EscapeFor::xml_attribute;
  const Special& special = kSpecial[static_cast<std::size_t>(where)];
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!special[static_cast<unsigned char>(c)])
      continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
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
      out += "&quot;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '\r':
      out += "&#13;";
      break;
    case '\t':
    case '\n':
      if (attribute)
        out += c == '\t' ? "&#9;" : "&#10;";
      else
        out += c;
      break;
    default:
      // The other C0 controls, which XML 1.0 cannot carry, are left out.
      break;
    }
  }
  out.append(text.substr(run));
}

std::string html_escaped(std::string_view text, EscapeFor where) {
  std::string out;
  out.reserve(text.size());
  append_html_escaped(out, text, where);
  return out;
}

} // namespace tessalytack::html
