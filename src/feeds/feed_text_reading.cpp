#include "feeds/feed_text_reading.hpp"

#include "values/white_space.hpp"
#include "web/html_document.hpp"

#include <algorithm>
#include <array>

namespace tessalytack::feeds {

namespace {

bool starts_block(std::string_view tag) {
  static constexpr std::array<std::string_view, 24> names{
      "p",  "br", "li", "ul", "ol", "h1",  "h2",  "h3",     "h4",      "h5",      "h6",         "tr",
      "td", "th", "hr", "dd", "dt", "div", "pre", "figure", "section", "article", "blockquote", "figcaption"};
  return std::ranges::find(names, tag) != names.end();
}

bool hides_text(std::string_view tag) { return tag == "template" || tag == "script" || tag == "style"; }

std::optional<std::string> owned(std::optional<std::string_view> value) {
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

} // namespace

BodyReading read_body_by_tree(std::string_view html, bool with_images) {
  const web::HtmlDocument document = web::HtmlDocument::parse(html);
  BodyReading reading;
  std::string collected;
  int hidden = 0;
  document.walk({
      .enter =
          [&](const web::HtmlElement& element) {
            const std::string_view tag = element.tag_name();
            if (hides_text(tag))
              ++hidden;
            if (starts_block(tag))
              collected.push_back(' ');
            if (with_images && tag == "img")
              reading.images.push_back({owned(element.attribute("src")), owned(element.attribute("width")),
                                        owned(element.attribute("height"))});
          },
      .leave =
          [&](const web::HtmlElement& element) {
            if (hides_text(element.tag_name()))
              --hidden;
          },
      .text =
          [&](std::string_view text) {
            if (hidden == 0)
              collected += text;
          },
  });
  reading.text = values::join_words(collected);
  return reading;
}

BodyReading read_body(std::string_view html, bool with_images) { return read_body_by_tree(html, with_images); }

} // namespace tessalytack::feeds
