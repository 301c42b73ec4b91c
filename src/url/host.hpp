// Host parsing for URLs: domains through IDNA (UTS 46 over ICU), IPv4 in all its number
// forms, bracketed IPv6, and the opaque hosts of non-special schemes. Pure; any thread.
#pragma once

#include "url/parse_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::url {

enum class HostType : std::uint8_t {
  none,   // the URL has no host (mailto:x, a path-only non-special URL)
  empty,  // an empty host, as in file:///x or sc:///x
  domain, // a domain, lower-case ASCII after IDNA processing
  ipv4,   // dotted decimal
  ipv6,   // compressed, in square brackets
  opaque, // the host of a non-special scheme, kept as written (percent-encoded)
};

enum class HostKind : std::uint8_t { special, opaque };

// Parses input as a host and writes its serialisation to out (cleared first).
// HostKind::opaque is for non-special schemes. input must not be empty.
[[nodiscard]] std::expected<HostType, ParseError> parse_host(std::string_view input, HostKind kind, std::string& out);

// Domain to ASCII: IDNA (nontransitional, CheckBidi and CheckJoiners on, hyphens and DNS
// lengths not checked) followed by the check for code points no domain may hold.
[[nodiscard]] std::expected<std::string, ParseError> domain_to_ascii(std::string_view domain);

} // namespace tessalytack::url
