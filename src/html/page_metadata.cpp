/*
 * Fills a page preview with title, description, site name, picture and icon address taken from a
 * parsed page. Each value has its own sources, and most lookups walk the document until a usable
 * value turns up, while the icon search compares all candidates. Addresses pass through
 * resolve_http_url, so the preview receives only absolute http or https ones from here. The caller
 * sets the preview's domain beforehand, because the site name is compared with it, and may also
 * set a fallback icon.
 */
#include "html/page_metadata.hpp"

#include "values/white_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace tessalytack::html {

namespace {

// JSON-LD blocks are read from untrusted pages; nesting beyond this gives no picture rather than
// a stack exhausted by recursion.
constexpr int max_jsonld_depth = 64;

// Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), ascii_lower);
  return out;
}

// Pieces between runs of Unicode white space; invalid UTF-8 counts as part of a piece.
std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0, piece_start = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past one whole character and makes c negative for invalid UTF-8, which is why c is
    // tested before the white space lookup.
    U8_NEXT(data, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) {
      // Adjacent or leading white space would otherwise give empty pieces.
      if (start > piece_start)
        pieces.push_back(text.substr(static_cast<size_t>(piece_start), static_cast<size_t>(start - piece_start)));
      piece_start = i;
    }
  }
  if (length > piece_start)
    pieces.push_back(text.substr(static_cast<size_t>(piece_start)));
  return pieces;
}

std::string_view without_leading_www(std::string_view text) {
  while (text.starts_with("www."))
    text.remove_prefix(4);
  return text;
}

// Digits with at most a leading "+", in unsigned 32-bit range.
std::optional<std::uint32_t> read_whole_number(std::string_view text) {
  if (text.starts_with('+'))
    text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    // The limit is checked after each digit, so value is below 2^32 before the multiplication and
    // cannot overflow 64 bits. "4294967295" is accepted and "4294967296" is not.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max())
      return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// "300" and "300px" both give 300; "100%" and "300.5" give nothing, as only whole pixel counts are
// read.
std::optional<std::uint32_t> read_width(std::string_view text) {
  text = values::trim_white_space(text);
  while (text.ends_with("px"))
    text.remove_suffix(2);
  return read_whole_number(text);
}

std::optional<std::string> jsonld_image_at(const nlohmann::json& value, int depth);

std::optional<std::string> string_member(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

// Accepts the shapes an image member takes: a string, an object or a list of these. A list gives
// its first usable entry, where objects count only by "url". For a single object "contentUrl" is
// read only if "url" is absent; a "url" that is not a string gives nothing.
std::optional<std::string> image_member(const nlohmann::json& image) {
  if (image.is_string())
    return image.get<std::string>();
  if (image.is_array()) {
    for (const auto& element : image) {
      if (element.is_string())
        return element.get<std::string>();
      if (element.is_object())
        if (auto url = string_member(element, "url"))
          return url;
    }
    return std::nullopt;
  }
  if (image.is_object())
    return image.contains("url") ? string_member(image, "url") : string_member(image, "contentUrl");
  return std::nullopt;
}

// Searches lists and "@graph" members only, not other nested objects. An object's own image comes
// first, and its graph is tried if that image is unusable. Each list or graph step adds one to
// depth: in a list holding an object whose graph is a list of objects, the innermost objects are
// at depth 3.
std::optional<std::string> jsonld_image_at(const nlohmann::json& value, int depth) {
  if (depth > max_jsonld_depth)
    return std::nullopt;
  if (value.is_array()) {
    for (const auto& element : value)
      if (auto found = jsonld_image_at(element, depth + 1))
        return found;
    return std::nullopt;
  }
  if (!value.is_object())
    return std::nullopt;
  if (const auto image = value.find("image"); image != value.end())
    if (auto found = image_member(*image))
      return found;
  if (const auto graph = value.find("@graph"); graph != value.end())
    return jsonld_image_at(*graph, depth + 1);
  return std::nullopt;
}

// The attribute is a view, so it must refer to text that outlives the rule; the rules below use
// string literals.
struct SourceRule {
  SelectorList selectors;
  std::string_view attribute;
};

SourceRule rule(std::string_view selectors, std::string_view attribute) {
  return {SelectorList::parse(selectors), attribute};
}

// Every selector this file matches, parsed once for the program.
struct Selectors {
  // Selectors joined in one list have equal rank: the first match in document order with a
  // non-blank value wins, whichever name it carries.
  SourceRule title = rule("meta[property='og:title'], meta[name='twitter:title']", "content");
  SelectorList title_element = SelectorList::parse("title");
  SourceRule description =
      rule("meta[property='og:description'], meta[name='description'], meta[name='twitter:description']", "content");
  // Here array order is the ranking: a later entry is tried only after the whole document gave
  // nothing usable for the earlier ones.
  SourceRule site_names[3] = {rule("meta[property='og:site_name']", "content"),
                              rule("meta[name='application-name']", "content"),
                              rule("meta[name='apple-mobile-web-app-title']", "content")};
  // Ranked like the site names, from the most explicit picture declarations down to a marked img
  // element.
  SourceRule images[7] = {
      rule("meta[property='og:image:secure_url']", "content"),
      rule("meta[property='og:image'], meta[property='og:image:url']", "content"),
      rule("meta[name='twitter:image'], meta[name='twitter:image:src'], meta[property='twitter:image']", "content"),
      rule("link[rel='image_src']", "href"),
      rule("meta[itemprop='image']", "content"),
      rule("link[itemprop='image']", "href"),
      rule("img[itemprop='image']", "src"),
  };
  SelectorList jsonld = SelectorList::parse("script[type='application/ld+json']");
  SelectorList in_page_images = SelectorList::parse("article img[src], main img[src]");
  SelectorList icons = SelectorList::parse("link[rel~='icon'], link[rel='shortcut icon'], "
                                           "link[rel~='apple-touch-icon'], link[rel='apple-touch-icon-precomposed']");
};

// Built on first use, which C++ makes safe when several threads arrive at once; afterwards it is
// only read.
const Selectors& fixed() {
  static const Selectors selectors;
  return selectors;
}

std::optional<std::string> first_of(const HtmlDocument& document, const SourceRule& rule) {
  return first_attribute(document, rule.selectors, rule.attribute);
}

std::optional<std::string> page_title(const HtmlDocument& document) {
  // A meta title wins even when the title element stands earlier in the page.
  if (auto title = first_of(document, fixed().title))
    return title;
  std::optional<std::string> title;
  const SelectorList& title_element = fixed().title_element;
  // Only the first title element counts, even when it is empty.
  document.for_each_element([&](const HtmlElement& element) {
    if (!title_element.matches(element))
      return true;
    const std::string text = element.text_content();
    const std::string_view trimmed = values::trim_white_space(text);
    if (!trimmed.empty())
      title = std::string(trimmed);
    return false;
  });
  return title;
}

std::optional<std::string> site_name(const HtmlDocument& document, const url::Url& page,
                                     const records::PagePreview& preview) {
  const std::string domain = ascii_lowered(without_leading_www(preview.domain));
  const std::string host = ascii_lowered(without_leading_www(page.host()));
  for (const SourceRule& source : fixed().site_names) {
    const auto found = first_of(document, source);
    if (!found)
      continue;
    auto cleaned = short_site_name(*found);
    if (!cleaned)
      continue;
    // A name that only repeats the address says nothing the domain does not.
    const std::string compared(without_leading_www(ascii_lowered(*cleaned)));
    if ((!preview.domain.empty() && compared == domain) || (!page.host().empty() && compared == host))
      continue;
    return cleaned;
  }
  return std::nullopt;
}

// Works in three stages, each used only if the one before found nothing: declared pictures,
// JSON-LD blocks, then large images in the page's main content. In the first stage only the first
// non-blank value of each source is tried; if it does not resolve, the next source follows.
std::optional<std::string> page_image(const HtmlDocument& document, const url::Url& page) {
  for (const SourceRule& source : fixed().images)
    if (const auto candidate = first_of(document, source))
      if (auto resolved = resolve_http_url(page, *candidate))
        return resolved;
  std::optional<std::string> found;
  const SelectorList& scripts = fixed().jsonld;
  document.for_each_element([&](const HtmlElement& element) {
    if (!scripts.matches(element))
      return true;
    // With exceptions turned off, malformed JSON comes back as a discarded value, and the walk
    // goes on to the next block.
    const auto value = nlohmann::json::parse(element.text_content(), nullptr, false);
    if (value.is_discarded())
      return true;
    if (const auto candidate = jsonld_image(value))
      found = resolve_http_url(page, *candidate);
    // A block whose picture is not an http or https address leaves found empty, so later blocks
    // still get a chance.
    return !found;
  });
  if (found)
    return found;
  const SelectorList& in_page = fixed().in_page_images;
  document.for_each_element([&](const HtmlElement& element) {
    if (!in_page.matches(element))
      return true;
    const auto width_text = element.attribute("width");
    const auto width = width_text ? read_width(*width_text) : std::nullopt;
    // An image without a readable width attribute counts as too small; exactly 300 is enough.
    if (!width || *width < 300)
      return true;
    // The selector demands src, so the dereference holds. A failed resolution lets the walk
    // continue.
    found = resolve_http_url(page, *element.attribute("src"));
    return !found;
  });
  return found;
}

// The score is the icon's declared size in pixels, or an assumed size when none is declared.
struct BestIcon {
  std::string url;
  std::uint32_t score = 0;
};

// Looks at every icon link, since the best one may come last, and skips those whose address does
// not resolve.
std::optional<BestIcon> page_icon(const HtmlDocument& document, const url::Url& page) {
  std::optional<BestIcon> best;
  const SelectorList& icons = fixed().icons;
  document.for_each_element([&](const HtmlElement& element) {
    if (!icons.matches(element))
      return true;
    const auto href = element.attribute("href");
    if (!href)
      return true;
    auto resolved = resolve_http_url(page, *href);
    if (!resolved)
      return true;
    const std::string rel = ascii_lowered(element.attribute("rel").value_or(""));
    const auto sizes = element.attribute("sizes");
    std::optional<std::uint32_t> score = sizes ? best_icon_size(*sizes) : std::nullopt;
    // Without a readable size the kind of icon decides. The touch icon test comes first, so a
    // touch icon ending in ".svg" scores 180, not 512. An empty sizes attribute also ends up here.
    if (!score) {
      if (rel.find("apple-touch-icon") != std::string::npos)
        score = 180;
      else if (values::trim_white_space(*href).ends_with(".svg"))
        score = 512;
      else
        score = 16;
    }
    // The strict comparison keeps the earliest icon among equal scores.
    if (!best || *score > best->score)
      best = BestIcon{std::move(*resolved), *score};
    return true;
  });
  return best;
}

} // namespace

// Elements whose attribute is missing or blank are passed over, so an empty tag does not hide a
// filled one further down. The value is copied because the view borrows from the document.
std::optional<std::string> first_attribute(const HtmlDocument& document, const SelectorList& selectors,
                                           std::string_view attribute) {
  std::optional<std::string> found;
  document.for_each_element([&](const HtmlElement& element) {
    if (!selectors.matches(element))
      return true;
    const auto value = element.attribute(attribute);
    if (!value)
      return true;
    const std::string_view trimmed = values::trim_white_space(*value);
    if (trimmed.empty())
      return true;
    found = std::string(trimmed);
    return false;
  });
  return found;
}

std::optional<std::string> resolve_http_url(const url::Url& page, std::string_view candidate) {
  candidate = values::trim_white_space(candidate);
  if (candidate.empty())
    return std::nullopt;
  const auto resolved = url::Url::parse(candidate, &page);
  // A candidate may bring its own scheme, such as "data:", so the scheme is checked after
  // resolving rather than on the raw text.
  if (!resolved || (resolved->scheme() != "http" && resolved->scheme() != "https"))
    return std::nullopt;
  return resolved->href();
}

// Joins the pieces with single spaces and shortens long names. A name of exactly 60 characters is
// returned unchanged; a longer one keeps at most 60 and gets the ending on top. Text of white
// space only gives nothing.
std::optional<std::string> short_site_name(std::string_view text) {
  std::string joined;
  for (const std::string_view piece : split_at_white_space(text)) {
    if (!joined.empty())
      joined += ' ';
    joined += piece;
  }
  if (joined.empty())
    return std::nullopt;
  // Cut after 60 Unicode scalar values.
  const auto* data = reinterpret_cast<const std::uint8_t*>(joined.data());
  const auto length = static_cast<std::int32_t>(joined.size());
  std::int32_t i = 0;
  // Steps over whole characters, so the cut cannot split a UTF-8 sequence.
  for (int count = 0; count < 60 && i < length; ++count)
    U8_FWD_1(data, i, length);
  if (i >= length)
    return joined;
  // The cut may fall just after a space, which would otherwise stand before the ending.
  std::string cut(values::trim_white_space(std::string_view(joined).substr(0, static_cast<size_t>(i))));
  return cut + "\xE2\x80\xA6";
}

std::optional<std::string> jsonld_image(const nlohmann::json& value) { return jsonld_image_at(value, 0); }

// Reads only the part before "x", so "16x16 180x180" gives 180 and "32x48" gives 32. "any" counts
// as 512, and unreadable tokens are ignored.
std::optional<std::uint32_t> best_icon_size(std::string_view sizes) {
  std::optional<std::uint32_t> best;
  for (const std::string_view token : split_at_white_space(sizes)) {
    const std::string lowered = ascii_lowered(token);
    const std::optional<std::uint32_t> width =
        lowered == "any" ? std::optional<std::uint32_t>(512)
                         : read_whole_number(std::string_view(lowered).substr(0, lowered.find('x')));
    if (width && (!best || *width > *best))
      best = width;
  }
  return best;
}

void extract_page_metadata(std::string_view html, const url::Url& page, records::PagePreview& preview) {
  extract_page_metadata(HtmlDocument::parse(html), page, preview);
}

void extract_page_metadata(const HtmlDocument& document, const url::Url& page, records::PagePreview& preview) {
  // These four fields are assigned whatever was found, even nothing, so earlier values do not
  // survive. The icon below is replaced only under its own condition.
  preview.title = page_title(document);
  preview.description = first_of(document, fixed().description);
  preview.site_name = site_name(document, page, preview);
  preview.image_url = page_image(document, page);
  // A fallback icon already in place yields only to a page icon that is at least 32 pixels.
  if (auto icon = page_icon(document, page); icon && (!preview.favicon_url || icon->score >= 32))
    preview.favicon_url = std::move(icon->url);
}

} // namespace tessalytack::html
