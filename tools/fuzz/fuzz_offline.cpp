// Offline copies of an article: the pictures to save are distinct absolute http(s) addresses within
// the cap; the kept fragment has no source elements, srcset or sizes, its saved pictures point at
// references that read, and it is UTF-8 when the article is (as every article is: it comes as a
// command's JSON argument), since a copy that is not never loads; the fragment written in pieces
// is the fragment written whole.
#include "fuzz_checks.hpp"
#include "html/html_fragment.hpp"
#include "offline/offline_copy.hpp"
#include "offline/offline_images.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = fuzz::text_of(data, size);
  const std::string page = "https://blog.example.net/posts/7/";
  constexpr std::size_t kMax = 8;
  const std::vector<std::string> images = offline::collect_offline_images(html, page, kMax);
  fuzz::check(images.size() <= kMax, "more pictures than the cap");
  fuzz::check(std::set<std::string>(images.begin(), images.end()).size() == images.size(), "a picture twice");
  for (const std::string& image : images)
    fuzz::check_address(image, "a picture", true);
  for (const std::string& image : offline::collect_offline_images(html, "", kMax))
    fuzz::check(url::Url::parse(image).has_value(), "a relative picture without a base");

  // Every other picture saved.
  std::map<std::string, std::string> saved;
  for (std::size_t i = 0; i < images.size(); i += 2)
    saved.emplace(images[i], fmt::format("{}.png", i));
  const bool utf8 = fuzz::is_utf8(html);
  const std::string kept = offline::clean_article_html(html, page, saved);
  if (utf8)
    fuzz::check_utf8(kept, "a kept fragment");
  (void)html::rewrite_html_fragment(kept, [&](std::string_view tag, std::vector<html::FragmentAttribute>& attributes) {
    fuzz::check(tag != "source", "a source element kept");
    for (const html::FragmentAttribute& attribute : attributes) {
      fuzz::check(attribute.name != "srcset" && attribute.name != "sizes", "srcset or sizes kept");
      if (tag == "img" && attribute.name == "src" && attribute.value.starts_with("tessaly-offline:")) {
        const auto reference = offline::parse_offline_image_ref(attribute.value);
        fuzz::check(reference.has_value(), "a picture reference that does not read", attribute.value);
      }
    }
    return true;
  });

  const auto keep_all = [](std::string_view, std::vector<html::FragmentAttribute>&) { return true; };
  const std::string whole = html::rewrite_html_fragment(html, keep_all);
  std::string pieces;
  html::write_html_fragment(html, keep_all, [&](std::string_view piece) { pieces += piece; });
  fuzz::check(pieces == whole, "a fragment written in pieces differs from it written whole");
  if (utf8)
    fuzz::check_utf8(whole, "a written fragment");
  (void)offline::sniff_image_format(html);
  return 0;
}
