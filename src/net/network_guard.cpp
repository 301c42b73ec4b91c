/*
 * Judges whether an address lies outside this machine and its local networks, first by its text
 * and then by what its name resolves to. is_public_url lets a host name through without asking the
 * resolver, so the lookup functions, or a check at connect time, have to settle where it leads.
 * The lookups build on look_up_name and differ in how much of the failure they keep and in whether
 * one refused address spoils the rest.
 */
#include "net/network_guard.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

namespace tessalytack::net {

namespace {

// Printer.LOCAL. becomes printer.local and counts as local; the dots in the suffixes keep a name
// such as mylocalhost from matching.
bool is_local_name(std::string_view host) {
  while (!host.empty() && host.back() == '.')
    host.remove_suffix(1);
  std::string name(host);
  std::ranges::transform(name, name.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local");
}

bool is_ip_literal(const url::Url& address) {
  return address.host_type() == url::HostType::ipv4 || address.host_type() == url::HostType::ipv6;
}

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

} // namespace

std::expected<std::vector<IpAddress>, NameFailure> look_up_name(std::string_view host) {
  // The URL form of an IPv6 literal has brackets that the resolver does not take.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string name(host);
  if (const int failed = getaddrinfo(name.c_str(), nullptr, &hints, &found); failed != 0)
    // Without a network the resolver cannot be reached, which says nothing about the name.
    return std::unexpected(failed == EAI_AGAIN || failed == EAI_SYSTEM ? NameFailure::Unanswered
                                                                       : NameFailure::Unknown);
  // Takes the list only after success, since a failed call leaves nothing to free.
  const std::unique_ptr<addrinfo, AddrinfoDeleter> owner(found);
  std::vector<IpAddress> addresses;
  // Entries that do not convert are skipped, so a success can still hold no address.
  for (const addrinfo* each = found; each != nullptr; each = each->ai_next)
    if (auto address = IpAddress::from_sockaddr(each->ai_addr))
      addresses.push_back(*address);
  return addresses;
}

std::optional<std::vector<IpAddress>> resolve_host(std::string_view host) {
  auto addresses = look_up_name(host);
  if (!addresses)
    return std::nullopt;
  return std::move(*addresses);
}

bool is_public_url(const url::Url& address, AddressFilter filter) {
  if (address.scheme() != "http" && address.scheme() != "https")
    return false;
  if (!address.has_host())
    return false;
  if (is_ip_literal(address)) {
    // A literal that cannot be read as an address is refused without calling the filter.
    const auto ip = IpAddress::from_text(address.host());
    return ip && filter(*ip);
  }
  return !is_local_name(address.host());
}

bool vet_capture_url(std::string_view text) {
  const auto parsed = url::Url::parse(text);
  return parsed && is_public_url(*parsed, is_public_ip);
}

std::expected<std::vector<IpAddress>, LookupFailure> lookup_public_host(std::string_view host, AddressFilter filter) {
  auto addresses = resolve_host(host);
  if (!addresses)
    return std::unexpected(LookupFailure::ResolutionFailed);
  // One admitted address is enough here: with one admitted and one refused, the first is returned.
  std::erase_if(*addresses, [filter](const IpAddress& each) { return !filter(each); });
  if (addresses->empty())
    return std::unexpected(LookupFailure::NotPublic);
  return std::move(*addresses);
}

std::expected<void, FetchFailure> resolve_public_addresses(const url::Url& address, AddressFilter filter) {
  if (!is_public_url(address, filter))
    return std::unexpected(FetchFailure(FetchFailure::Refused, address));
  if (is_ip_literal(address))
    return {};
  const auto kept = lookup_public_host(address.host(), filter);
  if (!kept)
    return std::unexpected(
        FetchFailure(kept.error() == LookupFailure::NotPublic ? FetchFailure::Refused : FetchFailure::Failed, address));
  return {};
}

bool is_public_picture_url(std::string_view text, AddressFilter filter) {
  auto parsed = url::Url::parse(text);
  if (!parsed || !is_public_url(*parsed, filter))
    return false;
  if (is_ip_literal(*parsed))
    return true;
  // Stricter than a connection: one refused address is enough to drop the picture.
  const auto addresses = resolve_host(parsed->host());
  // all_of is true for an empty list, so emptiness is tested first.
  return addresses && !addresses->empty() && std::ranges::all_of(*addresses, filter);
}

std::expected<void, RedirectRefusal> redirect_policy(std::uint64_t visited, std::uint64_t max_redirects,
                                                     const url::Url& target, AddressFilter filter) {
  // visited includes the first address: with a limit of 5, visited 5 still allows the fifth
  // redirect and visited 6 is refused.
  if (visited > max_redirects)
    return std::unexpected(RedirectRefusal::TooMany);
  if (!is_public_url(target, filter))
    return std::unexpected(RedirectRefusal::LocalAddress);
  return {};
}

} // namespace tessalytack::net
