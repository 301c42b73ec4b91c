// Text written into HTML or XML: the markup characters become references, a quote only in an
// attribute of HTML, and everything else (other entities' names, UTF-8) stays as it is.
#include "html/html_escape.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessalytack::html {
namespace {

TEST(HtmlEscape, WritesTheMarkupCharactersAsReferences) {
  const struct {
    std::string_view text;
    EscapeFor where;
    std::string_view escaped;
  } cases[] = {
      {"plain words", EscapeFor::text, "plain words"},
      {"a < b && c > d", EscapeFor::text, "a &lt; b &amp;&amp; c &gt; d"},
      {"say \"hi\" & 'bye'", EscapeFor::text, "say \"hi\" &amp; 'bye'"},
      {"say \"hi\" & 'bye'", EscapeFor::attribute, "say &quot;hi&quot; &amp; 'bye'"},
      {"&amp; is text here", EscapeFor::text, "&amp;amp; is text here"},
      {"<script>", EscapeFor::attribute, "&lt;script&gt;"},
      {"", EscapeFor::attribute, ""},
      {"\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", EscapeFor::text, "\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"a\tb\nc\rd\ae\x1f", EscapeFor::text, "a\tb\nc\rd\ae\x1f"},
      // XML 1.0 carries no other C0 control; a tab or line feed in an attribute would be read
      // back as a space.
      {"\"it's\" a\tb\nc\rd\ae\x1f", EscapeFor::xml_text, "&quot;it&apos;s&quot; a\tb\nc&#13;de"},
      {"\"it's\" a\tb\nc\rd\ae\x1f", EscapeFor::xml_attribute, "&quot;it&apos;s&quot; a&#9;b&#10;c&#13;de"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(html_escaped(c.text, c.where), c.escaped) << c.text;

  std::string out = "<p>";
  append_html_escaped(out, "1 < 2");
  EXPECT_EQ(out, "<p>1 &lt; 2");
}

} // namespace
} // namespace tessalytack::html
