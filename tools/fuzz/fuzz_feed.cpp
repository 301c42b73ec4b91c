// Feed documents (RSS, Atom, RDF, JSON Feed, in any encoding the reader takes): every text the
// reader gives out is UTF-8, at most 500 posts with distinct keys, bodies within their cap, the
// addresses absolute; each post body read in one pass equals its tree reading.
#include "feeds/feed_text_reading.hpp"
#include "feeds/parse.hpp"
#include "fuzz_checks.hpp"
#include "url/url.hpp"

#include <set>

using namespace tessalytack;

namespace {

void check_body(const std::string& html) {
  for (const bool with_images : {false, true}) {
    const feeds::BodyReading tree = feeds::read_body_by_tree(html, with_images);
    fuzz::check_utf8(tree.text, "a body's text");
    if (const auto quick = feeds::read_body_quickly(html, with_images))
      fuzz::check(*quick == tree, "a post body read in one pass differs from its tree reading");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url base = *url::Url::parse("https://example.com/feeds/all.xml");
  const std::string_view input = fuzz::text_of(data, size);
  (void)feeds::looks_like_feed(input);
  if (const auto stray = feeds::find_stray_ampersand(input, 0))
    fuzz::check(*stray < input.size() && input[*stray] == '&', "a stray ampersand that is not one");
  const auto feed = feeds::parse_feed(input, base);
  if (!feed)
    return 0;
  fuzz::check(feed->items.size() <= feeds::kMaxFeedItems, "more posts than the cap");
  fuzz::check_utf8(feed->title, "the feed's title");
  fuzz::check_utf8(feed->description, "the feed's description");
  fuzz::check_utf8(feed->language, "the feed's language");
  fuzz::check_address(feed->site_url, "the site address", true);
  fuzz::check_address(feed->icon_url, "the icon address", true);
  std::set<std::string> keys;
  for (const feeds::ParsedItem& item : feed->items) {
    fuzz::check(keys.insert(item.key).second, "two posts with one key");
    fuzz::check_utf8(item.key, "a post's key");
    fuzz::check_utf8(item.title, "a post's title");
    fuzz::check_utf8(item.excerpt, "a post's excerpt");
    fuzz::check_utf8(item.author, "a post's author");
    fuzz::check_utf8(item.content_html, "a post's body");
    fuzz::check_utf8(item.published_at, "a post's date");
    fuzz::check_address(item.url, "a post's address", false);
    fuzz::check_address(item.thumbnail_url, "a post's thumbnail", false);
    if (item.content_html) {
      fuzz::check(item.content_html->size() <= feeds::kMaxContentBytes, "a post body past its cap");
      check_body(*item.content_html);
    }
  }
  return 0;
}
