/*
 * Maps a parse failure to a fixed English sentence; the returned views point at string literals,
 * so they stay valid for as long as the program runs.
 */
#include "url/parse_error.hpp"

namespace tessalytack::url {

std::string_view message(ParseError error) {
  switch (error) {
  case ParseError::missing_scheme:
    return "The address has no scheme.";
  case ParseError::missing_host:
    return "The address has no host.";
  case ParseError::invalid_host:
    return "The host of the address holds a character that no host may hold.";
  case ParseError::invalid_domain:
    return "The domain name of the address is not valid.";
  case ParseError::invalid_ipv4:
    return "The IPv4 address in the address is not valid.";
  case ParseError::invalid_ipv6:
    return "The IPv6 address in the address is not valid.";
  case ParseError::invalid_port:
    return "The port of the address is not a number from 0 to 65535.";
  case ParseError::unsupported_charset:
    return "The character encoding is not supported.";
  }
  // Reached just for a value outside the enumerators, as each of those returns above.
  return "The address is not valid.";
}

} // namespace tessalytack::url
