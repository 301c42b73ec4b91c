// Why a text is not a URL. Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessalytack::url {

enum class ParseError : std::uint8_t {
  missing_scheme,     // relative reference without a usable base
  missing_host,       // a special URL with an empty host, or credentials with no host
  invalid_host,       // a forbidden code point in the host
  invalid_domain,     // IDNA processing refused the domain
  invalid_ipv4,       // looks like an IPv4 address but is not one
  invalid_ipv6,       // a malformed bracketed IPv6 address
  invalid_port,       // not a number, or above 65535
  unsupported_charset // the query encoding has no converter
};

// A short English sentence for the person.
[[nodiscard]] std::string_view message(ParseError error);

} // namespace tessalytack::url
