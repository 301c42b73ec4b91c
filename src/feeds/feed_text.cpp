/*
 * Turns feed markup into plain words and short texts, and finds, checks and rewrites the addresses
 * inside it. Text and pictures come from read_body, while the rewriting of links works on the
 * bytes of the body itself, so what it does not change stays as it came. The attribute search runs
 * on a lower-cased copy, and its offsets are then used on the original. The functions share no
 * state and need no order of calls.
 */
#include "feeds/feed_text.hpp"

#include "html/text_paragraphs.hpp"
#include "values/white_space.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace tessalytack::feeds {

namespace {

bool is_attribute_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Changes ASCII letters only and so keeps the byte length: an offset found in the copy fits the
// original, on which absolute_body_links relies.
std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Going on after the inserted text turns "&amp;amp;" into "&amp;" and not into "&". An empty
    // from would keep the loop from ending.
    at += to.size();
  }
}

// The byte length of the longest prefix of at most max_bytes that ends on a character boundary.
size_t boundary_at_most(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes)
    return text.size();
  // text[end] is the first byte left out. With "aé" (3 bytes) and a limit of 2 it is the second
  // byte of "é", so end steps back to 1 and only "a" is kept.
  size_t end = max_bytes;
  // Continuation bytes are 10xxxxxx; step back over them to the lead byte that starts a
  // character which would not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return end;
}

} // namespace

std::string html_to_text(std::string_view html) {
  // Without these two characters there is neither a tag nor a reference, so only the white space
  // is put in order and nothing is parsed.
  if (html.find_first_of("&<") == std::string_view::npos)
    return values::join_words(html);
  return read_body(html, false).text;
}

std::string title_text(std::string_view text) {
  std::string once = html_to_text(text);
  if (once.find_first_of("&<") == std::string::npos)
    return once;
  // "AT&amp;amp;T" gives "AT&amp;T" at first and "AT&T" here. Tags that were escaped in the input
  // are read as tags in this second round. There is no third.
  return html_to_text(once);
}

std::string shorten_text(std::string_view text, size_t max_chars) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // Byte offset after the first max_chars - 1 characters, and whether there are more than
  // max_chars of them.
  std::int32_t i = 0;
  size_t count = 0;
  std::int32_t taken_end = 0;
  std::int32_t last_space = -1;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    ++count;
    // One character past the limit proves that the text is too long, so the rest is not decoded.
    if (count > max_chars)
      break;
    // The last of the max_chars places is kept for the "…".
    if (max_chars > 0 && count <= max_chars - 1) {
      if (c >= 0 && values::is_white_space(static_cast<char32_t>(c)))
        last_space = start;
      taken_end = i;
    }
  }
  if (count <= max_chars)
    return std::string(text);
  if (max_chars == 0)
    return {};
  std::string_view taken = text.substr(0, static_cast<size_t>(taken_end));
  // Both sides are byte offsets. "one two three" with max_chars 9 takes "one two " (8 bytes); its
  // last space, at 7, is past 4, so the result is "one two…".
  if (last_space >= 0 && static_cast<size_t>(last_space) > taken.size() / 2)
    taken = taken.substr(0, static_cast<size_t>(last_space));
  // Only the end is trimmed.
  const std::string_view trimmed = values::trim_white_space(taken);
  // The end is worked out from where the trimmed view stops inside taken, which keeps white space
  // at the start. When taken is nothing but white space, "…" stands alone.
  std::string out(trimmed.empty()
                      ? std::string_view()
                      : taken.substr(0, static_cast<size_t>(trimmed.data() - taken.data()) + trimmed.size()));
  out += "\u2026";
  return out;
}

std::string text_to_paragraphs(std::string_view text) { return html::text_paragraphs_html(text); }

std::optional<std::string> absolute_http_link(const url::Url& base, std::string_view href) {
  const std::string_view trimmed = values::trim_white_space(href);
  // An empty href would resolve to the base address itself.
  if (trimmed.empty())
    return std::nullopt;
  auto resolved = url::Url::parse(trimmed, &base);
  if (!resolved || (resolved->scheme() != "http" && resolved->scheme() != "https"))
    return std::nullopt;
  return resolved->href();
}

std::optional<AttributeValue> find_attribute_value(std::string_view lower_html, size_t from, std::string_view name) {
  // Whether the nearest "<" or ">" before a position is a "<", kept up to date while the search
  // moves forward so that a long body is scanned once.
  size_t state_at = std::min(from, lower_html.size());
  bool inside_tag = false;
  // The search may start in the middle of a tag, so the state at from is taken from the text
  // before it.
  if (const size_t bracket = lower_html.substr(0, state_at).find_last_of("<>"); bracket != std::string_view::npos)
    inside_tag = lower_html[bracket] == '<';
  size_t at = from;
  while (true) {
    const size_t found = lower_html.find(name, at);
    if (found == std::string_view::npos)
      return std::nullopt;
    // A hit that fails a check below is passed by one byte only, and the search goes on from
    // there.
    at = found + 1;
    if (found > state_at) {
      const size_t bracket = lower_html.substr(state_at, found - state_at).find_last_of("<>");
      if (bracket != std::string_view::npos)
        inside_tag = lower_html[state_at + bracket] == '<';
      state_at = found;
    }
    if (found == 0)
      continue;
    // The character before must end something else: in "data-src" it is "-", so that hit is not
    // the attribute src.
    const char before = lower_html[found - 1];
    if (before != '\t' && before != '\n' && before != '\r' && before != ' ' && before != '/')
      continue;
    if (!inside_tag)
      continue;
    size_t i = found + name.size();
    while (i < lower_html.size() && is_attribute_space(lower_html[i]))
      ++i;
    if (i >= lower_html.size() || lower_html[i] != '=')
      continue;
    ++i;
    while (i < lower_html.size() && is_attribute_space(lower_html[i]))
      ++i;
    if (i >= lower_html.size())
      return std::nullopt;
    const char opening = lower_html[i];
    if (opening == '"' || opening == '\'') {
      const size_t start = i + 1;
      size_t end = lower_html.find(opening, start);
      // A quote that is never closed lets the value run to the end of the text.
      if (end == std::string_view::npos)
        end = lower_html.size();
      // The offsets leave out the quotes: for <img src="a.png"> they are 5, 10 and 15.
      return AttributeValue{found, start, end};
    }
    size_t end = i;
    while (end < lower_html.size() && !is_attribute_space(lower_html[end]) && lower_html[end] != '>')
      ++end;
    return AttributeValue{found, i, end};
  }
}

std::optional<std::string> first_content_image(std::string_view html, const url::Url& base) {
  if (html.find('<') == std::string_view::npos)
    return std::nullopt;
  return first_content_image(read_body(html, true).images, base);
}

std::optional<std::string> first_content_image(const std::vector<BodyImage>& images, const url::Url& base) {
  const auto is_one = [](const std::optional<std::string>& value) {
    return value && values::trim_white_space(*value) == "1";
  };
  for (const BodyImage& image : images) {
    // One side of 1 pixel is enough to pass over a picture.
    if (!image.src || is_one(image.width) || is_one(image.height))
      continue;
    // A picture whose address is not http or https does not end the search; the next one is tried.
    if (auto found = absolute_http_link(base, *image.src))
      return found;
  }
  return std::nullopt;
}

std::optional<std::string> media_image_link(const MediaContent& content, const url::Url& base) {
  if (!content.address)
    return std::nullopt;
  // A media type settles the matter alone: "video/mp4" is refused even when the address ends in
  // ".jpg".
  if (content.media_type) {
    const std::string_view type = *content.media_type;
    if (type.substr(0, type.find('/')) != "image" || type.find('/') == std::string_view::npos)
      return std::nullopt;
    return absolute_http_link(base, *content.address);
  }
  const std::string_view address = *content.address;
  // The query and the fragment are cut off first, so "pic.JPG?w=600" is judged as "pic.jpg".
  const std::string path = ascii_lowered(address.substr(0, address.find_first_of("?#")));
  static constexpr std::array<std::string_view, 6> endings{".jpg", ".jpeg", ".png", ".gif", ".webp", ".avif"};
  if (std::ranges::none_of(endings, [&](std::string_view ending) { return path.ends_with(ending); }))
    return std::nullopt;
  return absolute_http_link(base, address);
}

std::string absolute_body_links(std::string_view html, const url::Url& base) {
  const std::string lower = ascii_lowered(html);
  std::string out;
  out.reserve(html.size() + html.size() / 8);
  // The end of the part of html already written to out. A value left as it is does not move it and
  // is copied later with the text around it.
  size_t copied = 0;
  size_t from = 0;
  std::optional<AttributeValue> next_src = find_attribute_value(lower, 0, "src");
  std::optional<AttributeValue> next_href = find_attribute_value(lower, 0, "href");
  while (next_src || next_href) {
    const bool take_src = next_src && (!next_href || next_src->name_start < next_href->name_start);
    const AttributeValue value = take_src ? *next_src : *next_href;
    // Past the value just taken, and at least one byte past its start, so an empty value moves the
    // search on too. A waiting hit that starts before this point is looked up again.
    from = std::max(value.value_start + 1, value.value_end);
    if (next_src && next_src->name_start < from)
      next_src = find_attribute_value(lower, from, "src");
    if (next_href && next_href->name_start < from)
      next_href = find_attribute_value(lower, from, "href");

    const std::string_view raw = html.substr(value.value_start, value.value_end - value.value_start);
    const std::string_view trimmed = values::trim_white_space(raw);
    // Left as they are: empty values, fragments that point into the post, and addresses that parse
    // without a base.
    if (trimmed.empty() || trimmed.starts_with('#') || url::Url::parse(trimmed))
      continue;
    if (trimmed.size() > 4 && ascii_lowered(trimmed.substr(0, 5)) == "data:")
      continue;
    std::string relative(trimmed);
    // The value is still markup. Without this step "?a=1&amp;b=2" would resolve with a parameter
    // named "amp;b".
    replace_all(relative, "&amp;", "&");
    auto resolved = url::Url::parse(relative, &base);
    if (!resolved)
      continue;
    std::string address = resolved->href();
    // The address goes between the quotes of the original, which may be of either sort, so neither
    // may appear in it.
    replace_all(address, "\"", "%22");
    replace_all(address, "'", "%27");
    out.append(html.substr(copied, value.value_start - copied));
    out += address;
    copied = value.value_end;
  }
  out.append(html.substr(copied));
  return out;
}

std::string cut_html(std::string html, size_t max_bytes) {
  if (html.size() <= max_bytes)
    return html;
  html.resize(boundary_at_most(html, max_bytes));
  const size_t open = html.rfind('<');
  const size_t close = html.rfind('>');
  // A last "<" after the last ">" means the cut fell inside a tag. "<p>Hi <b>you</b>" cut to 14
  // bytes ends in "</", which is dropped and leaves 12 bytes. Elements still open are not closed.
  if (open != std::string::npos && (close == std::string::npos || open > close))
    html.resize(open);
  return html;
}

std::string without_controls(std::string text) {
  const auto is_refused = [](char c) {
    // Where char is signed, the bytes of non-ASCII characters are negative and would count as
    // below 0x20 without this cast.
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
  };
  if (std::ranges::none_of(text, is_refused))
    return text;
  std::erase_if(text, is_refused);
  return text;
}

} // namespace tessalytack::feeds
