// IP addresses in URL hosts: IPv4 in its dotted, hex, octal and shortened number forms, and
// IPv6 with "::" compression and an IPv4 tail. Used by the host parser. Pure; any thread.
#pragma once

#include "url/parse_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::url {

// Whether the last label (ignoring one trailing dot) is a number, which makes the whole host
// an IPv4 address or an error.
[[nodiscard]] bool ends_in_a_number(std::string_view host);

[[nodiscard]] std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view host);
// Dotted decimal, into out (replaced).
void serialise_ipv4(std::uint32_t address, std::string& out);

using Ipv6 = std::array<std::uint16_t, 8>;

// The text between the brackets.
[[nodiscard]] std::expected<Ipv6, ParseError> parse_ipv6(std::string_view text);
// Compressed, in brackets, into out (replaced).
void serialise_ipv6(const Ipv6& address, std::string& out);

} // namespace tessalytack::url
