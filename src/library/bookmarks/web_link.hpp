// The one check of a web address that comes in from outside the library's own screens: a captured
// or typed link, a link to open in the browser, a starter link and an address read from a library
// file. Pure; any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::library {

enum class WebLinkRefusal {
  invalid_url,     // not a link at all
  unsupported_url, // not http or https, no host, or longer than kMaxLinkBytes
};

inline constexpr std::size_t kMaxLinkBytes = 8192;

// The text trimmed of white space when it parses as an http or https address with a host and is at
// most kMaxLinkBytes long. The trimmed text itself is answered, not the parser's form of it, so a
// saved link keeps the address as it arrived (capitals in its scheme included).
[[nodiscard]] std::expected<std::string, WebLinkRefusal> check_web_link(std::string_view text);

} // namespace tessalytack::library
