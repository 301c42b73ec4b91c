// List files: texts UTF-8 and within their character limits, counts within their caps, no link or
// feed address twice, tags distinct and at most twenty a link.
#include "fuzz_checks.hpp"
#include "shared_lists/list_format.hpp"

#include <set>

using namespace tessalytack;
using namespace tessalytack::shared_lists;

namespace {

// An absent text passes. The UTF-8 check comes first because code_points counts every byte that is
// not a continuation byte, which equals the number of characters only in well-formed text. The
// limit is in characters, not bytes: "né" takes three bytes but counts as 2.
void check_text(const std::optional<std::string>& text, std::size_t limit, std::string_view what) {
  if (!text)
    return;
  fuzz::check_utf8(*text, what);
  fuzz::check(fuzz::code_points(*text) <= limit, "a text past its character limit", what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto list = parse_list(fuzz::text_of(data, size));
  // A refusal is a valid outcome and ends the run, but its message must still be UTF-8.
  if (!list) {
    fuzz::check_utf8(list_read_error_message(list.error()), "a refusal");
    return 0;
  }
  check_text(list->title, kTitleChars, "the title");
  fuzz::check_utf8(list->version, "the version");
  check_text(list->description, kDescriptionChars, "the description");
  check_text(list->license, kLicenseChars, "the licence");
  check_text(list->generator, kGeneratorChars, "the generator");
  // The loop goes over pointers, so no field is copied; the braced list compiles only while these
  // fields share one type. They are held to UTF-8 alone, with no character limit.
  for (const auto* text :
       {&list->author_name, &list->author_url, &list->language, &list->updated, &list->homepage, &list->id})
    fuzz::check_utf8(*text, "a header text");
  // Links and feeds share a single cap, so their sum is what counts.
  fuzz::check(list->links.size() + list->feeds.size() <= kMaxListItems, "more items than the cap");
  fuzz::check(list->sections <= kMaxListSections, "more sections than the cap");
  std::set<std::string> links;
  for (const ListLink& link : list->links) {
    // insert reports false for an address already in the set. Feeds have a set of their own below,
    // so one address may stand once as a link and once as a feed.
    fuzz::check(links.insert(link.url).second, "one link twice");
    fuzz::check_utf8(link.url, "a link's address");
    check_text(link.title, kItemTitleChars, "a link's title");
    check_text(link.description, kDescriptionChars, "a link's description");
    fuzz::check(link.tags.size() <= kMaxTagsPerLink, "more tags than the cap");
    // The set drops repeats, so the sizes agree only when the tags are distinct: a, b, a gives 2
    // against 3.
    fuzz::check(std::set<std::string>(link.tags.begin(), link.tags.end()).size() == link.tags.size(), "a tag twice");
    for (const std::string& tag : link.tags)
      check_text(tag, kTagChars, "a tag");
    fuzz::check_utf8(link.sections, "a section name");
  }
  std::set<std::string> feeds;
  for (const ListFeed& feed : list->feeds) {
    fuzz::check(feeds.insert(feed.url).second, "one feed twice");
    fuzz::check_utf8(feed.url, "a feed's address");
    check_text(feed.title, kItemTitleChars, "a feed's title");
    fuzz::check_utf8(feed.site, "a feed's site");
    fuzz::check_utf8(feed.section, "a feed's section");
  }
  return 0;
}
