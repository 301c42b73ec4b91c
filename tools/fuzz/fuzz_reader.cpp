// The reader page's reading of a fetched page: decoded to UTF-8 in the encoding chosen, the meta
// refresh it follows an http(s) address, the parser's readable part within the text, and a plain
// text page's paragraphs UTF-8 with no markup of the text's own.
#include "fuzz_checks.hpp"
#include "html/charset.hpp"
#include "html/html_document.hpp"
#include "html/html_fragment.hpp"
#include "html/meta_refresh.hpp"
#include "html/text_paragraphs.hpp"
#include "url/url.hpp"

#include <array>

using namespace tessalytack;

namespace {

const std::array<std::optional<std::string>, 4> kContentTypes = {std::nullopt, "text/html; charset=utf-8",
                                                                 "text/html; charset=euc-kr", "application/xhtml+xml"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url page = *url::Url::parse("https://news.example.org/2026/12/story");
  const std::string_view bytes = fuzz::text_of(data, size);
  const html::DecodedHtml decoded = html::decode_html(bytes, kContentTypes[size % kContentTypes.size()]);
  fuzz::check_utf8(decoded.text, "a reader page");
  fuzz::check(!decoded.encoding.name().empty(), "an encoding without a name");
  fuzz::check(html::HtmlDocument::readable_length(decoded.text) <= decoded.text.size(),
              "a readable part past the text");
  if (const auto target = html::follow_meta_refresh(decoded.text, page))
    fuzz::check_address(target->href(), "a refresh target", true);
  const std::string paragraphs = html::text_paragraphs_html(decoded.text);
  fuzz::check_utf8(paragraphs, "a text page's paragraphs");
  std::size_t elements = 0;
  (void)html::rewrite_html_fragment(
      paragraphs, [&](std::string_view tag, std::vector<html::FragmentAttribute>& attributes) {
        fuzz::check(tag == "p" && attributes.empty(), "a text page's paragraphs hold markup of the text");
        ++elements;
        return true;
      });
  fuzz::check(paragraphs.empty() == (elements == 0), "paragraphs without a p element");
  return 0;
}
