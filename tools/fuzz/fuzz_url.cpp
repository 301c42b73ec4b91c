// The URL parser, alone and against a base: a parsed URL's href is UTF-8 and parses again to
// itself.
#include "fuzz_checks.hpp"
#include "url/url.hpp"

using namespace tessalytack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const url::Url base = *url::Url::parse("https://user:pw@example.com:8080/a/b/c?q=1#f");
  const std::string_view input = fuzz::text_of(data, size);
  for (const url::Url* against : {static_cast<const url::Url*>(nullptr), &base}) {
    const auto parsed = url::Url::parse(input, against);
    if (!parsed)
      continue;
    const std::string href = parsed->href();
    fuzz::check_utf8(href, "an href");
    const auto again = url::Url::parse(href);
    fuzz::check(again.has_value(), "a URL's href does not parse", href);
    fuzz::check(again->href() == href, "a URL's href parses to another", href);
    (void)parsed->origin();
  }
  return 0;
}
