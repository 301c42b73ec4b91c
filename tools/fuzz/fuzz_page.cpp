// HTML metadata (link previews): the same fields from the text as from its parsed document, the
// fields of a UTF-8 page UTF-8, the picture and icon absolute http(s) addresses, the site name one
// line of at most 60 characters, and a meta refresh target an http(s) address.
#include "fuzz_checks.hpp"
#include "html/html_document.hpp"
#include "html/meta_refresh.hpp"
#include "html/page_metadata.hpp"
#include "records/page_preview.hpp"
#include "url/url.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url page = *url::Url::parse("https://www.example.com/articles/one.html?x=1");
  const std::string_view html = fuzz::text_of(data, size);
  records::PagePreview preview{.favicon_url = "https://icons.example/example.com.png", .domain = "example.com"};
  records::PagePreview from_text = preview;
  html::extract_page_metadata(html, page, from_text);
  const html::HtmlDocument document = html::HtmlDocument::parse(html);
  html::extract_page_metadata(document, page, preview);
  fuzz::check(preview == from_text, "the metadata of a text differs from that of its document");
  // The page's text is UTF-8 by the time it is read (decode_html), and so must its fields be.
  const bool utf8 = fuzz::is_utf8(html);
  if (utf8) {
    fuzz::check_utf8(preview.title, "the title");
    fuzz::check_utf8(preview.description, "the description");
    fuzz::check_utf8(preview.site_name, "the site name");
  }
  fuzz::check_address(preview.image_url, "the picture", true);
  fuzz::check_address(preview.favicon_url, "the icon", true);
  if (preview.site_name) {
    fuzz::check(!preview.site_name->empty() && fuzz::code_points(*preview.site_name) <= 60,
                "a site name past 60 characters");
    fuzz::check(preview.site_name->find('\n') == std::string::npos, "a site name of more than one line");
  }
  fuzz::check(preview.domain == "example.com", "the domain changed");
  const auto target = html::follow_meta_refresh(html, page);
  const auto from_document = html::follow_meta_refresh(document, page);
  fuzz::check(target.has_value() == from_document.has_value() && (!target || target->href() == from_document->href()),
              "two meta refresh targets");
  if (target)
    fuzz::check_address(target->href(), "a meta refresh target", true);
  return 0;
}
