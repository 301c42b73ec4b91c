// The text and link rules of feed posts: plain text from HTML, titles, shortening, addresses
// made absolute and pictures picked from bodies. Pure; any thread.
#pragma once

#include "feeds/feed_text_reading.hpp"
#include "url/url.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::feeds {

// The words of the text joined by single spaces; HTML (text holding "&" or "<") is parsed first,
// a space stands at the start of every block element, and script, style and template text is
// left out.
[[nodiscard]] std::string html_to_text(std::string_view html);

// html_to_text, once more when the result still holds "&" or "<" (markup escaped twice).
[[nodiscard]] std::string title_text(std::string_view text);

// At most max_chars Unicode scalar values: a longer text is cut at a white space in the second
// half of its first max_chars - 1 characters (else at that length) and ends with "…".
[[nodiscard]] std::string shorten_text(std::string_view text, std::size_t max_chars);

// Plain text as HTML paragraphs.
[[nodiscard]] std::string text_to_paragraphs(std::string_view text);

// href resolved against base when that gives an http or https address, in its serialised form.
[[nodiscard]] std::optional<std::string> absolute_http_link(const url::Url& base, std::string_view href);

struct AttributeValue {
  std::size_t name_start = 0;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
  friend bool operator==(const AttributeValue&, const AttributeValue&) = default;
};

// The next value of the attribute name (lower case) inside a tag of lower_html (the body ASCII
// lower-cased), at or after from.
[[nodiscard]] std::optional<AttributeValue> find_attribute_value(std::string_view lower_html, std::size_t from,
                                                                 std::string_view name);

// The src of the first img element that is not a 1-pixel tracker and resolves to http or https.
[[nodiscard]] std::optional<std::string> first_content_image(std::string_view html, const url::Url& base);
// The same pick among the img elements of a body already read.
[[nodiscard]] std::optional<std::string> first_content_image(const std::vector<BodyImage>& images,
                                                             const url::Url& base);

struct MediaContent {
  std::optional<std::string> address;
  std::optional<std::string> media_type;
  friend bool operator==(const MediaContent&, const MediaContent&) = default;
};

// The content's address when it is a picture: by its media type when it has one, else by the
// file name ending of its address.
[[nodiscard]] std::optional<std::string> media_image_link(const MediaContent& content, const url::Url& base);

// The body with the relative src and href values resolved against base.
[[nodiscard]] std::string absolute_body_links(std::string_view html, const url::Url& base);

// At most max_bytes, cut at a character boundary and never inside a tag.
[[nodiscard]] std::string cut_html(std::string html, std::size_t max_bytes);

// Without the C0 control characters that XML 1.0 refuses (all but tab, line feed and carriage
// return).
[[nodiscard]] std::string without_controls(std::string text);

} // namespace tessalytack::feeds
