/*
 * Brings octets, text and socket addresses into one 16-byte form, then decides by numeric range
 * whether an address may be contacted. is_public_ip picks the check by is_v4, and the IPv6 check
 * passes addresses that embed an IPv4 one to the IPv4 check. Both checks list what is refused and
 * accept the rest, so a further range needs its own test.
 */
#include "net/address_filter.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace tessalytack::net {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddress address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<IpAddress> IpAddress::from_text(std::string_view text) {
  // The size test comes first because front and back need a non-empty view; "[]" becomes empty
  // text, which neither parse accepts.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  const std::string copy(text);
  IpAddress address;
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1)
    return address;
  // Without this, the bytes of ::1 would be judged as the IPv4 address 0.0.0.0.
  address.is_v4 = false;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1)
    return address;
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr* address) {
  if (address == nullptr)
    return std::nullopt;
  IpAddress result;
  if (address->sa_family == AF_INET) {
    sockaddr_in v4{};
    // Copied into a local of the right type, so the caller's pointer needs no particular
    // alignment.
    std::memcpy(&v4, address, sizeof v4);
    std::memcpy(result.bytes.data(), &v4.sin_addr, 4);
    return result;
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, address, sizeof v6);
    std::memcpy(result.bytes.data(), &v6.sin6_addr, 16);
    result.is_v4 = false;
    return result;
  }
  return std::nullopt;
}

namespace {

bool is_public_v4(const std::uint8_t* b) {
  const std::uint8_t first = b[0], second = b[1];
  if (first == 0 || first == 10 || first == 127 || first >= 224)
    return false;
  if (first == 100 && second >= 64 && second <= 127)
    return false;
  if (first == 169 && second == 254)
    return false;
  if (first == 172 && second >= 16 && second <= 31)
    return false;
  if (first == 192 && second == 0 && b[2] == 0)
    return false;
  if (first == 192 && second == 168)
    return false;
  if (first == 198 && (second == 18 || second == 19))
    return false;
  return true;
}

std::uint16_t group(const std::array<std::uint8_t, 16>& bytes, int index) {
  // Joins two bytes, high one first: 0x20 and 0x01 give 0x2001. The index runs from 0 to 7.
  return static_cast<std::uint16_t>(bytes[2 * index] << 8 | bytes[2 * index + 1]);
}

bool first_groups_zero(const std::array<std::uint8_t, 16>& bytes, int count) {
  for (int i = 0; i < count; ++i)
    if (group(bytes, i) != 0)
      return false;
  return true;
}

bool is_public_v6(const std::array<std::uint8_t, 16>& b) {
  // Addresses that carry an IPv4 address are judged by it, so a mapped loopback stays refused.
  if (first_groups_zero(b, 5) && b[10] == 0xff && b[11] == 0xff)
    return is_public_v4(&b[12]);
  if (group(b, 0) == 0x0064 && group(b, 1) == 0xff9b && group(b, 2) == 0 && group(b, 3) == 0 && group(b, 4) == 0 &&
      group(b, 5) == 0)
    return is_public_v4(&b[12]);
  if (first_groups_zero(b, 8))
    return false;
  if (b[0] == 0xfc || b[0] == 0xfd)
    return false;
  if (first_groups_zero(b, 7) && group(b, 7) == 1)
    return false;
  // The mask keeps nine bits, so first groups from 0xfe80 to 0xfeff are refused: 0xfec0 & 0xff80
  // is 0xfe80.
  if ((group(b, 0) & 0xff80) == 0xfe80)
    return false;
  if (first_groups_zero(b, 6))
    return false;
  if (group(b, 0) >= 0xff00)
    return false;
  return true;
}

} // namespace

bool is_public_ip(const IpAddress& address) {
  return address.is_v4 ? is_public_v4(address.bytes.data()) : is_public_v6(address.bytes);
}

} // namespace tessalytack::net
