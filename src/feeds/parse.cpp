/*
 * Turns the raw bytes of an RSS, Atom, RDF or JSON feed into a ParsedFeed and offers a cheap check
 * whether a body looks like a feed at all. parse_feed escapes stray ampersands, converts the bytes
 * to UTF-8, lets the XML or JSON reader build one common document, and then maps each entry
 * through build_parsed_item. The repair works on the undecoded bytes, so it runs first and only
 * where an ASCII "&" surely is one. Nothing is kept between calls. looks_like_feed shares only the
 * small text helpers and judges by the first few kilobytes without parsing.
 */
#include "feeds/parse.hpp"

#include "feeds/feed_text.hpp"
#include "values/white_space.hpp"
#include "html/charset.hpp"

#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_set>

namespace tessalytack::feeds {

namespace {

// Counted in bytes of the decoded text: the first "<" or "{" must appear within them, or the body
// is refused without running a parser.
constexpr std::size_t kSyntaxWindow = 8192;
constexpr std::size_t kSniffWindow = 4096;
constexpr std::size_t kMaxTitleChars = 300;
// Limits both an item's excerpt and the feed's description.
constexpr std::size_t kMaxTextChars = 600;
constexpr std::size_t kFallbackTitleChars = 80;
constexpr std::size_t kFullTextWords = 150;

// These helpers compare character ranges themselves, so the locale plays no part and a negative
// char is harmless. Bytes from 0x80 up match none of them, which lets them run over UTF-8 text
// without damaging a longer character.
bool is_ascii_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

std::string_view without_utf8_mark(std::string_view bytes) {
  return bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes;
}

std::string_view without_leading_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front()))
    text.remove_prefix(1);
  return text;
}

bool looks_like_utf16(std::string_view bytes) {
  if (bytes.size() == 1 && bytes[0] == '\0')
    return true;
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
    return true;
  // Markup in UTF-16 begins with ASCII characters, each of which carries a zero byte: "<?" is 3C
  // 00 3F 00 in little-endian order. Four bytes are therefore enough to notice it without a byte
  // order mark.
  return bytes.substr(0, 4).find('\0') != std::string_view::npos;
}

// The encoding value of the XML declaration at the start, lower-cased; none when the declaration
// or its value cannot be read.
std::optional<std::string> declared_encoding(std::string_view bytes) {
  const std::string_view text = without_leading_ascii_space(without_utf8_mark(bytes));
  if (!text.starts_with("<?xml"))
    return std::nullopt;
  const size_t end = text.find("?>");
  if (end == std::string_view::npos)
    return std::nullopt;
  // The search stays inside the declaration, so the word "encoding" further down in the document
  // cannot be taken for it.
  const std::string_view declaration = text.substr(0, end);
  size_t at = declaration.find("encoding");
  if (at == std::string_view::npos)
    return std::nullopt;
  // Steps over the 8 letters of "encoding". Blanks are allowed on both sides of the "=", so
  // encoding = "ISO-8859-1" gives "iso-8859-1".
  at += 8;
  while (at < declaration.size() && is_ascii_space(declaration[at]))
    ++at;
  if (at >= declaration.size() || declaration[at] != '=')
    return std::nullopt;
  ++at;
  while (at < declaration.size() && is_ascii_space(declaration[at]))
    ++at;
  if (at >= declaration.size())
    return std::nullopt;
  const char quote = declaration[at];
  // The value runs to the next occurrence of the character that opened it, so single and double
  // quotes both work.
  const size_t close = declaration.find(quote, at + 1);
  if (close == std::string_view::npos)
    return std::nullopt;
  std::string value = html::decode_bytes(declaration.substr(at + 1, close - at - 1), html::Encoding::utf8());
  return ascii_lowered(values::trim_white_space(value));
}

// Whether the repair may touch the bytes: not for JSON, UTF-16 or the encodings in which an
// ASCII "&" may be part of another character.
bool may_patch(std::string_view body) {
  if (without_leading_ascii_space(without_utf8_mark(body)).starts_with('{'))
    return false;
  if (looks_like_utf16(body))
    return false;
  const auto label = declared_encoding(body);
  // No readable declaration, or below a label nobody knows, still allows the repair: transcoded
  // then falls back to UTF-8 or windows-1252, and in both a 0x26 byte is always an ampersand.
  if (!label)
    return true;
  if (*label == "utf-7")
    return false;
  const auto encoding = html::Encoding::for_label(*label);
  if (!encoding)
    return true;
  const std::string_view name = encoding->name();
  return name != "UTF-16BE" && name != "UTF-16LE" && name != "replacement" && name != "ISO-2022-JP";
}

// Checks the form only, not whether the entity exists: "&nbsp;" passes although plain XML does not
// define it. The semicolon must be among the next 32 bytes, so a name has at most 31.
bool well_formed_reference(std::string_view body) {
  // body starts just after the "&".
  const size_t semicolon = body.substr(0, 32).find(';');
  if (semicolon == std::string_view::npos || semicolon == 0)
    return false;
  const std::string_view name = body.substr(0, semicolon);
  if (name[0] == '#') {
    // "#x" without digits is too short for this branch and fails the decimal test below, because
    // "x" is no digit. "#" alone fails there by its length.
    if (name.size() > 2 && (name[1] == 'x' || name[1] == 'X'))
      return std::ranges::all_of(name.substr(2), is_hex_digit);
    return name.size() > 1 && std::ranges::all_of(name.substr(1), is_ascii_digit);
  }
  if (!is_ascii_letter(name[0]))
    return false;
  return std::ranges::all_of(name.substr(1), [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_';
  });
}

// `first` must be the position of a stray "&" already found. Each one becomes "&amp;", so "a & b"
// turns into "a &amp; b". The search goes on in the original bytes just after the ampersand, never
// in the output, so an inserted reference is not examined again.
std::string repaired(std::string_view body, size_t first) {
  std::string out;
  out.reserve(body.size() + 64);
  size_t copied = 0;
  std::optional<size_t> at = first;
  while (at) {
    out.append(body.substr(copied, *at - copied));
    out += "&amp;";
    copied = *at + 1;
    at = find_stray_ampersand(body, copied);
  }
  out.append(body.substr(copied));
  return out;
}

// Invalid sequences (a cut last one among them) become U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // U8_NEXT works with 32-bit signed indices, so the input must be small enough for its length to
  // fit.
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = 0;
  // Start of the stretch not copied yet. Valid bytes are only passed over and copied in one piece
  // when a bad sequence or the end is reached. For "a", FF, "b" the bad byte is at 1: "a" and
  // U+FFFD are written, run becomes 2, and the last append adds "b".
  std::int32_t run = 0;
  while (i < length) {
    if (data[i] < 0x80) {
      ++i;
      continue;
    }
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole sequence, valid or not, and leaves c negative for an invalid one. The
    // loop therefore advances on every pass.
    U8_NEXT(data, i, length, c);
    if (c >= 0)
      continue;
    out.append(bytes.substr(static_cast<size_t>(run), static_cast<size_t>(start - run)));
    out += "\xEF\xBF\xBD";
    run = i;
  }
  out.append(bytes.substr(static_cast<size_t>(run)));
  return out;
}

// The document as UTF-8: by its byte order mark, else UTF-16 by its zero bytes, else by its XML
// declaration, else UTF-8 when it reads as UTF-8 and windows-1252 when not.
std::string transcoded(std::string_view bytes, bool json) {
  // The mark is cut off in each of these three branches, so it does not end up as a character in
  // front of the text. A mark also outranks whatever the XML declaration says.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    return valid_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFF\xFE"))
    return html::decode_bytes(bytes.substr(2), *html::Encoding::for_label("utf-16le"));
  if (bytes.starts_with("\xFE\xFF"))
    return html::decode_bytes(bytes.substr(2), *html::Encoding::for_label("utf-16be"));
  if (looks_like_utf16(bytes)) {
    // ASCII in big-endian order has its zero byte first (00 3C for "<"), in little-endian order
    // second. The bytes cannot be empty here, since looks_like_utf16 has found a zero in them.
    const bool big_endian = bytes[0] == '\0';
    return html::decode_bytes(bytes, *html::Encoding::for_label(big_endian ? "utf-16be" : "utf-16le"));
  }
  if (json)
    return valid_utf8(bytes);
  if (const auto label = declared_encoding(bytes))
    if (const auto encoding = html::Encoding::for_label(*label)) {
      const std::string_view name = encoding->name();
      // A declaration of UTF-16 in a document without zero bytes is wrong about itself.
      if (name != "UTF-8" && name != "UTF-16LE" && name != "UTF-16BE")
        return html::decode_bytes(bytes, *encoding);
      return valid_utf8(bytes);
    }
  // Reached without a declaration or with an unknown label.
  if (html::is_utf8_allowing_cut(bytes))
    return valid_utf8(bytes);
  return html::decode_bytes(bytes, html::Encoding::windows_1252());
}

std::optional<std::string> present_text(std::string text) {
  if (text.empty())
    return std::nullopt;
  return text;
}

std::string media_type_essence(std::string_view type) {
  return std::string(values::trim_white_space(type.substr(0, type.find(';'))));
}

std::string as_html(std::string_view body, std::string_view media_type) {
  return media_type_essence(media_type) == "text/plain" ? text_to_paragraphs(body) : std::string(body);
}

// In Atom a link without a rel means "alternate".
bool is_alternate(const FeedLink& link) { return !link.rel || *link.rel == "alternate"; }

// Right only for text with single spaces between words and none at the ends: "one two three" has 2
// spaces and counts 3.
size_t word_count(std::string_view text) {
  // html_to_text joins words with single spaces.
  if (text.empty())
    return 0;
  return static_cast<size_t>(std::ranges::count(text, ' ')) + 1;
}

// Goes from the most explicit picture to the least: what the feed names as an image, then the
// pictures inside the content, then those inside the summary. Addresses named by the feed are
// resolved against the feed's address, pictures in a body against item_base, the same base its
// links use.
std::optional<std::string> thumbnail_of(const FeedEntry& entry, const url::Url& feed_url, bool is_json_feed,
                                        const std::optional<std::string>& image,
                                        const std::optional<BodyReading>& content,
                                        const std::optional<BodyReading>& summary, const url::Url& item_base) {
  if (is_json_feed) {
    if (image)
      if (auto found = absolute_http_link(feed_url, *image))
        return found;
    // In a JSON feed the first media address settles the matter: its result is returned even when
    // it yields no link. The body's pictures are tried only when the entry's media hold neither an
    // address nor a thumbnail.
    for (const MediaObject& media : entry.media)
      for (const MediaContent& content : media.contents)
        if (content.address)
          return absolute_http_link(feed_url, *content.address);
    for (const MediaObject& media : entry.media)
      if (!media.thumbnails.empty())
        return absolute_http_link(feed_url, media.thumbnails.front());
  } else {
    for (const MediaObject& media : entry.media)
      if (!media.thumbnails.empty())
        if (auto found = absolute_http_link(feed_url, media.thumbnails.front()))
          return found;
    for (const MediaObject& media : entry.media)
      for (const MediaContent& content : media.contents)
        if (auto found = media_image_link(content, feed_url))
          return found;
    for (const FeedLink& link : entry.links)
      if (link.rel && *link.rel == "enclosure" && link.media_type && link.media_type->starts_with("image/"))
        if (auto found = absolute_http_link(feed_url, link.href))
          return found;
  }
  if (content)
    if (auto found = first_content_image(content->images, item_base))
      return found;
  if (summary)
    return first_content_image(summary->images, item_base);
  return std::nullopt;
}

// The text and pictures of a body; text without markup is only its words.
BodyReading read_html(std::string_view html) {
  // Without "&" or "<" there is no tag and no reference to decode, so the HTML parser is not
  // needed and there are no pictures to report.
  if (html.find_first_of("&<") == std::string_view::npos)
    return {.text = values::join_words(html)};
  return read_body(html, true);
}

// Has to run before parse_feed compares keys, so that two ids differing only in control characters
// count as the same item.
ParsedItem without_item_controls(ParsedItem item) {
  item.key = without_controls(std::move(item.key));
  item.title = without_controls(std::move(item.title));
  item.excerpt = without_controls(std::move(item.excerpt));
  for (std::optional<std::string>* field :
       {&item.url, &item.author, &item.content_html, &item.thumbnail_url, &item.published_at})
    if (*field)
      **field = without_controls(std::move(**field));
  return item;
}

// The image of each element of a JSON Feed's items, by position. (Keyed by item id with positions
// as the fallback key, an item without an id at position 1 would take the image of an earlier
// item whose id is "1".)
std::vector<std::optional<std::string>> item_images(const nlohmann::json& value) {
  std::vector<std::optional<std::string>> images;
  if (!value.is_object())
    return images;
  const auto items = value.find("items");
  if (items == value.end() || !items->is_array())
    return images;
  images.reserve(items->size());
  for (const nlohmann::json& item : *items) {
    std::optional<std::string> image;
    if (item.is_object())
      for (const char* member : {"image", "banner_image"}) {
        const auto found = item.find(member);
        if (found != item.end() && found->is_string() &&
            !values::trim_white_space(found->get_ref<const std::string&>()).empty()) {
          image = found->get<std::string>();
          break;
        }
      }
    // Pushed for every element, even one that is no object or has no image. Leaving one out would
    // shift all later images to the wrong item.
    images.push_back(std::move(image));
  }
  return images;
}

} // namespace

// `from` must lie outside a comment, CDATA section or processing instruction, because the scan
// keeps no memory of what was opened before it. Inside those three an "&" is ordinary text and is
// skipped. Tags are not skipped, so the "&" in href="?a=1&b=2" is found.
std::optional<std::size_t> find_stray_ampersand(std::string_view bytes, std::size_t from) {
  size_t at = from;
  while (at < bytes.size()) {
    const size_t mark = bytes.find_first_of("<&", at);
    if (mark == std::string_view::npos)
      return std::nullopt;
    if (bytes[mark] == '&') {
      if (!well_formed_reference(bytes.substr(mark + 1)))
        return mark;
      at = mark + 1;
      continue;
    }
    const std::string_view rest = bytes.substr(mark);
    const auto skip_to = [&](std::string_view close, size_t open_length) {
      // The search for the end starts behind the opening characters, so the dashes of "<!-->"
      // cannot serve as both start and end. A section that is never closed reaches to the end of
      // the bytes, and nothing after it is reported.
      const size_t end = bytes.find(close, mark + open_length);
      return end == std::string_view::npos ? bytes.size() : end + close.size();
    };
    if (rest.starts_with("<!--"))
      at = skip_to("-->", 4);
    else if (rest.starts_with("<![CDATA["))
      at = skip_to("]]>", 9);
    else if (rest.starts_with("<?"))
      at = skip_to("?>", 2);
    else
      at = mark + 1;
  }
  return std::nullopt;
}

// Accepts a first part of 2 or 3 letters and further parts of 1 to 8 letters or digits. "en_US"
// becomes "en-us": the parts "en" and "us" pass, and the second ends at the end of the tag. "en-"
// fails on its empty last part, as does a blank text on its first.
std::optional<std::string> normalised_language(std::string_view text) {
  std::string tag(values::trim_white_space(text));
  std::ranges::replace(tag, '_', '-');
  std::ranges::transform(tag, tag.begin(), ascii_lower);
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t end = std::min(tag.find('-', start), tag.size());
    const std::string_view part = std::string_view(tag).substr(start, end - start);
    if (part.empty() || part.size() > 8)
      return std::nullopt;
    if (first && (part.size() < 2 || part.size() > 3 || !std::ranges::all_of(part, is_ascii_letter)))
      return std::nullopt;
    if (!std::ranges::all_of(part, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c); }))
      return std::nullopt;
    first = false;
    if (end == tag.size())
      return tag;
    start = end + 1;
  }
}

ParsedItem build_parsed_item(const FeedEntry& entry, const url::Url& feed_url, bool is_json_feed,
                             const std::optional<std::string>& image) {
  ParsedItem item;
  // The first alternate link that gives an http address wins; one that does not is passed over
  // instead of leaving the item without an address.
  for (const FeedLink& link : entry.links)
    if (is_alternate(link))
      if (auto address = absolute_http_link(feed_url, link.href)) {
        item.url = std::move(address);
        break;
      }

  // The entry's own base, else its link, else the feed's address.
  url::Url item_base = feed_url;
  std::optional<url::Url> entry_base;
  if (entry.base)
    if (auto parsed = url::Url::parse(values::trim_white_space(*entry.base), &feed_url))
      entry_base = std::move(*parsed);
  if (entry_base) {
    item_base = std::move(*entry_base);
  } else if (item.url) {
    if (auto from_link = url::Url::parse(*item.url))
      item_base = std::move(*from_link);
  }

  std::optional<std::string> content_html;
  if (entry.content && entry.content->body)
    content_html = as_html(*entry.content->body, entry.content->media_type);
  std::optional<std::string> summary_html;
  if (entry.summary && !values::trim_white_space(entry.summary->content).empty())
    summary_html = as_html(entry.summary->content, entry.summary->media_type);
  const std::optional<std::string>* body_html = nullptr;
  // Content that is blank gives way to the summary. content_html stays set in that case, and
  // body_html points at one of these two locals, which is how the text belonging to it is picked
  // below.
  if (content_html && !values::trim_white_space(*content_html).empty())
    body_html = &content_html;
  else if (summary_html)
    body_html = &summary_html;

  // Each body is read once for its text and its pictures.
  std::optional<BodyReading> content_reading;
  if (content_html)
    content_reading = read_html(*content_html);
  std::optional<BodyReading> summary_reading;
  if (summary_html)
    summary_reading = read_html(*summary_html);
  // A named string, because full_text, summary_text and excerpt_source are references that may
  // bind to it until the function returns.
  const std::string no_text;
  const std::string& full_text = body_html == &content_html   ? content_reading->text
                                 : body_html == &summary_html ? summary_reading->text
                                                              : no_text;
  // Links are made absolute before the cut, since rewriting can lengthen the HTML and the limit is
  // meant for the result.
  if (body_html)
    item.content_html = cut_html(absolute_body_links(**body_html, item_base), kMaxContentBytes);
  // Counts the words of the whole body, not of the cut HTML. 149 single spaces make 150 words and
  // are just enough.
  item.full = word_count(full_text) >= kFullTextWords;

  const std::string& summary_text = summary_reading ? summary_reading->text : no_text;
  // A summary holding only a picture has no words, so the test is on its text and not on its
  // presence.
  const std::string& excerpt_source = !summary_text.empty() ? summary_text : full_text;
  item.excerpt = shorten_text(excerpt_source, kMaxTextChars);

  if (entry.title)
    item.title = shorten_text(title_text(entry.title->content), kMaxTitleChars);
  // An untitled item is named by the start of its text, then by its address, then by its id.
  if (item.title.empty())
    item.title = shorten_text(excerpt_source, kFallbackTitleChars);
  if (item.title.empty())
    item.title = item.url ? *item.url : entry.id;

  item.thumbnail_url = thumbnail_of(entry, feed_url, is_json_feed, image, content_reading, summary_reading, item_base);
  item.key = std::string(values::trim_white_space(entry.id));
  for (const FeedPerson& person : entry.authors)
    if (person.name)
      if (std::string name = html_to_text(*person.name); !name.empty()) {
        // A name that is nothing but markup or blanks is skipped in favour of the next author.
        item.author = std::move(name);
        break;
      }
  // The publication time is preferred; the time of the last update stands in for it.
  if (const auto& instant = entry.published ? entry.published : entry.updated)
    item.published_at = values::format_timestamp(*instant);
  return item;
}

// Damage that cannot be repaired gives Unparsable, a body over kMaxFeedBytes gives TooLarge before
// any work is done. Items keep the order of the document.
std::expected<ParsedFeed, FeedParseError> parse_feed(std::string_view body, const url::Url& feed_url) {
  if (body.size() > kMaxFeedBytes)
    return std::unexpected(FeedParseError::TooLarge);
  std::string patched;
  if (may_patch(body))
    if (const auto stray = find_stray_ampersand(body, 0)) {
      patched = repaired(body, *stray);
      // From here body is a view into patched, which must stay unchanged until transcoded has made
      // its own copy.
      body = patched;
    }

  const std::string_view start = without_leading_ascii_space(without_utf8_mark(body));
  const bool json = start.starts_with('{');
  std::string text = transcoded(body, json);
  // Frees the repaired copy before the parse to keep memory low. body may point into it and must
  // not be read after this line.
  patched = std::string();
  const size_t syntax = std::string_view(text).substr(0, kSyntaxWindow).find_first_of("<{");
  if (syntax == std::string::npos)
    return std::unexpected(FeedParseError::Unparsable);

  std::expected<FeedDocument, DocumentError> document = std::unexpected(DocumentError::unparsable);
  std::vector<std::optional<std::string>> images;
  // The first syntax character of the decoded text chooses the reader; the `json` flag above
  // served only to choose the decoding.
  if (text[syntax] == '{') {
    // With exceptions switched off, bad JSON comes back as a discarded value, which is tested
    // below.
    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    text = std::string();
    if (value.is_discarded())
      return std::unexpected(FeedParseError::Unparsable);
    document = read_json_feed(value, kMaxFeedItems);
    if (document)
      images = item_images(value);
  } else {
    document = read_xml_feed(text, feed_url, kMaxFeedItems);
  }
  if (!document)
    return std::unexpected(FeedParseError::Unparsable);

  ParsedFeed feed;
  std::unordered_set<std::string> seen;
  for (const FeedEntry& entry : document->entries) {
    std::optional<std::string> image;
    // A position beyond the list simply means no image.
    if (document->json_feed && entry.position < images.size())
      image = images[entry.position];
    ParsedItem item = without_item_controls(build_parsed_item(entry, feed_url, document->json_feed, image));
    // The first item with a key is kept and later ones are dropped. The set takes a copy of the
    // key, so moving the item afterwards is fine.
    if (seen.insert(item.key).second)
      feed.items.push_back(std::move(item));
  }

  const std::string feed_href = feed_url.href();
  for (const FeedLink& link : document->links)
    if (is_alternate(link))
      if (auto address = absolute_http_link(feed_url, link.href)) {
        // A link back to the feed itself is not a site address. It still ends the search, so
        // site_url then stays empty.
        if (*address != feed_href)
          feed.site_url = std::move(address);
        break;
      }
  if (document->title)
    feed.title = present_text(shorten_text(title_text(document->title->content), kMaxTitleChars));
  if (document->icon)
    feed.icon_url = absolute_http_link(feed_url, *document->icon);
  // The logo is used when the icon is missing or does not give an http address.
  if (!feed.icon_url && document->logo)
    feed.icon_url = absolute_http_link(feed_url, *document->logo);
  if (document->description)
    feed.description = present_text(shorten_text(html_to_text(document->description->content), kMaxTextChars));
  if (document->language)
    feed.language = normalised_language(*document->language);
  feed.ttl = document->ttl;
  // The language needs no such pass, since normalised_language lets only letters, digits and
  // hyphens through.
  for (std::optional<std::string>* field : {&feed.title, &feed.site_url, &feed.icon_url, &feed.description})
    if (*field)
      **field = without_controls(std::move(**field));
  return feed;
}

// Works on a cut piece of a document too, so it decides by the first element alone and promises
// nothing about parse_feed succeeding.
bool looks_like_feed(std::string_view body) {
  const std::string_view head = body.substr(0, kSniffWindow);
  std::string text;
  if (looks_like_utf16(head)) {
    std::string_view units = head;
    bool big_endian = head[0] == '\0';
    if (units.starts_with("\xFF\xFE")) {
      big_endian = false;
      units.remove_prefix(2);
    } else if (units.starts_with("\xFE\xFF")) {
      big_endian = true;
      units.remove_prefix(2);
    }
    // The decoder needs whole 16-bit units; an odd last byte is half of one.
    if (units.size() % 2 == 1)
      units.remove_suffix(1);
    text = html::decode_bytes(units, *html::Encoding::for_label(big_endian ? "utf-16be" : "utf-16le"));
  } else {
    text = html::decode_bytes(head, html::Encoding::utf8());
  }
  // Makes the comparisons below independent of case, so "<RSS" and "<rdf:RDF" match.
  std::ranges::transform(text, text.begin(), ascii_lower);
  std::string_view rest = text;
  while (rest.starts_with("\xEF\xBB\xBF"))
    rest.remove_prefix(3);
  rest = without_leading_ascii_space(rest);
  // An opening brace alone would fit any JSON, so the JSON Feed version address must also appear
  // within the window.
  if (rest.starts_with('{'))
    return rest.find("jsonfeed.org/version") != std::string_view::npos;
  if (!rest.starts_with('<'))
    return false;
  // Passes over what may precede the root element, each piece up to its next ">". For an XML
  // declaration followed by a doctype and "<rss" the loop runs twice and stops at "<rss". A piece
  // without a ">" in the window gives false.
  while (rest.starts_with("<?") || rest.starts_with("<!")) {
    const size_t close = rest.find('>');
    if (close == std::string_view::npos)
      return false;
    rest = without_leading_ascii_space(rest.substr(close + 1));
  }
  return rest.starts_with("<rss") || rest.starts_with("<feed") || rest.starts_with("<rdf:rdf");
}

} // namespace tessalytack::feeds
