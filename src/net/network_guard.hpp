// The tests that keep fetches made on the person's behalf away from this machine and its local
// networks: the address of a request, each resolved address, each redirect target, and the
// picture addresses a page names. No state; any thread. The lookups block on name resolution,
// so they belong on the blocking pool.
#pragma once

#include "net/address_filter.hpp"
#include "net/fetch_failure.hpp"
#include "url/url.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace tessalytack::net {

// http or https with a host; an IP literal host must pass the filter, a name must not be
// localhost or end in ".localhost" or ".local" (trailing dots and ASCII case aside). Names are
// not resolved here.
[[nodiscard]] bool is_public_url(const url::Url& address, AddressFilter filter);

// An address text given from outside: absolute, and public by is_public_ip.
[[nodiscard]] bool vet_capture_url(std::string_view text);

enum class NameFailure : std::uint8_t {
  // The resolver answered that the name does not exist or has no address.
  Unknown,
  // The resolver could not be asked or gave no answer in time: this machine may be offline.
  Unanswered,
};

// Every address of the name (a bracketed IPv6 literal too), in the system resolver's order, or
// why there is none. Blocks.
[[nodiscard]] std::expected<std::vector<IpAddress>, NameFailure> look_up_name(std::string_view host);

// The same, none for either failure. Blocks.
[[nodiscard]] std::optional<std::vector<IpAddress>> resolve_host(std::string_view host);

enum class LookupFailure : std::uint8_t {
  // The name resolved, but to no address the filter admits (or to none at all).
  NotPublic,
  ResolutionFailed,
};

// The name's addresses in the resolver's order, less those the filter refuses.
[[nodiscard]] std::expected<std::vector<IpAddress>, LookupFailure> lookup_public_host(std::string_view host,
                                                                                      AddressFilter filter);

// An early answer before a fetch: Refused when the address or every resolved address is
// refused, Failed when the name does not resolve. Never Timeout.
[[nodiscard]] std::expected<void, FetchFailure> resolve_public_addresses(const url::Url& address, AddressFilter filter);

// A picture or icon address a page chose, which the program will load later: it parses, is
// public, and names an IP literal or a host that resolves to public addresses only. Blocks.
[[nodiscard]] bool is_public_picture_url(std::string_view text, AddressFilter filter);

enum class RedirectRefusal : std::uint8_t { TooMany, LocalAddress };

// Whether a redirect to target may be followed when visited addresses were already asked for
// in this request (the first one included). The count is tested first.
[[nodiscard]] std::expected<void, RedirectRefusal> redirect_policy(std::uint64_t visited, std::uint64_t max_redirects,
                                                                   const url::Url& target, AddressFilter filter);

} // namespace tessalytack::net
