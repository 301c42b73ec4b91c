/*
 * Trims and parses the text before testing scheme, host and length, so text that does not parse is
 * refused as invalid_url whatever its length.
 */
#include "library/bookmarks/web_link.hpp"

#include "url/url.hpp"
#include "values/white_space.hpp"

namespace tessalytack::library {

std::expected<std::string, WebLinkRefusal> check_web_link(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  const auto parsed = url::Url::parse(trimmed);
  if (!parsed)
    return std::unexpected(WebLinkRefusal::invalid_url);
  // The scheme test reads the parsed, lower-cased scheme.
  const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
  // The size is counted in bytes after trimming: 8192 passes, 8193 is refused.
  if (!web || !parsed->has_host() || parsed->host().empty() || trimmed.size() > kMaxLinkBytes)
    return std::unexpected(WebLinkRefusal::unsupported_url);
  return std::string(trimmed);
}

} // namespace tessalytack::library
