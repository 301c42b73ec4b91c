// Which IP addresses a fetch made on the person's behalf may contact: never this machine, the
// local networks or reserved ranges. Pure; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

struct sockaddr;

namespace tessalytack::net {

// An IPv4 or IPv6 address in network byte order; an IPv4 address uses the first four bytes.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool is_v4 = true;

  [[nodiscard]] static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // Dotted IPv4 or IPv6 text, with or without square brackets; none for anything else.
  [[nodiscard]] static std::optional<IpAddress> from_text(std::string_view text);
  // An AF_INET or AF_INET6 socket address; none for other families.
  [[nodiscard]] static std::optional<IpAddress> from_sockaddr(const sockaddr* address);

  bool operator==(const IpAddress&) const = default;
};

// True when the address may be contacted. The program always uses is_public_ip; a filter is a
// parameter so that one fetch applies one rule at every step, and tests can admit their own
// loopback server.
using AddressFilter = bool (*)(const IpAddress&);

[[nodiscard]] bool is_public_ip(const IpAddress& address);

} // namespace tessalytack::net
