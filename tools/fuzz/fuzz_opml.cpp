// OPML files: every outline has an address and no title is blank; the texts are UTF-8 when the
// file is, as every file is by the time it reaches the reader (a command's JSON argument).
#include "feeds/opml.hpp"
#include "fuzz_checks.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = fuzz::text_of(data, size);
  const auto outlines = feeds::parse_opml(content);
  if (!outlines)
    return 0;
  const bool utf8 = fuzz::is_utf8(content);
  for (const feeds::OpmlOutline& outline : *outlines) {
    fuzz::check(!outline.url.empty(), "an outline without an address");
    if (utf8) {
      fuzz::check_utf8(outline.url, "an outline's address");
      fuzz::check_utf8(outline.feed_title, "an outline's title");
      fuzz::check_utf8(outline.name, "an outline's name");
    }
    fuzz::check(!outline.feed_title || !outline.feed_title->empty(), "an empty outline title");
    (void)feeds::is_web_address(outline.url);
  }
  return 0;
}
