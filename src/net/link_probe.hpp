// Checking one link: does a public web server still answer for a bookmark's address, and if it
// redirects, where to and how. GET requests sent here, redirects followed by hand one hop at a
// time so that every hop passes the network guard; only status lines and headers are read, never
// a body. A check never fails: every failure is a kind of LinkProbe. Any thread; the hops run as
// transfers on the io threads and the name look-ups on the blocking pool.
#pragma once

#include "net/address_filter.hpp"
#include "net/network_guard.hpp"
#include "url/url.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::io {
class Runtime;
}

namespace tessalytack::net {

// The one policy a link-check run, its checks and its client share.
struct LinkCheckLimits {
  // Redirects one check may follow, so at most one request more.
  std::uint64_t max_redirects = 5;
  // Checks of one run in flight at once.
  std::size_t max_in_flight = 8;
  // Network failures in a row that make the run wonder whether it is offline.
  std::uint64_t offline_after = 8;
  AddressFilter address_filter = is_public_ip;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // Per request.
  std::chrono::nanoseconds total_timeout = std::chrono::seconds(10);
  // Between two checks of one host: from the end of one to the start of the next.
  std::chrono::nanoseconds host_gap = std::chrono::seconds(1);
  // Before the answers that look passing are tried once more.
  std::chrono::nanoseconds retry_pause = std::chrono::seconds(3);
};

inline constexpr LinkCheckLimits link_check_limits{};

struct LinkProbe {
  enum class Kind : std::uint8_t {
    // A server answered with something other than a redirect that could be followed.
    Answered,
    // The bookmark's own address is refused by the guard (scheme, local name, non-public address).
    Local,
    // The resolver answered that the host name does not exist, or has no address.
    NoSite,
    Timeout,
    // Any other failure of a request: refused, reset, TLS and the like; also a name the resolver
    // could not be asked about.
    Network,
    // More redirects than allowed, or a redirect to an address the guard refuses.
    Redirects,
  };
  using enum Kind;

  Kind kind = Answered;
  // Only for Answered: the address of the last request, its status, the status of the first
  // redirect followed, and whether at least one redirect was followed and all were 301 or 308.
  std::string final_url{};
  std::uint16_t status = 0;
  std::optional<std::uint16_t> first_redirect_status{};
  bool permanent = false;

  bool operator==(const LinkProbe&) const = default;
};

// A name's addresses, or why there are none. Blocks; called on the blocking pool.
using NameResolver = std::function<std::expected<std::vector<IpAddress>, NameFailure>(std::string_view host)>;

// What every check of one run shares. Made by build_link_check_client; constant afterwards.
struct LinkCheckClient {
  LinkCheckLimits limits{};
  // The system's resolver in the program; tests give names of their own loopback servers.
  NameResolver resolve{};
  std::string user_agent{};
};

// The run's client: the limits' time-outs and address filter, no proxy, no redirect following by
// the HTTP library, the page client's User-Agent. Fails with the HTTP library's own text when it
// cannot start.
[[nodiscard]] std::expected<std::shared_ptr<const LinkCheckClient>, std::string>
build_link_check_client(const LinkCheckLimits& limits, NameResolver resolve = {});

using LinkProbeDone = std::move_only_function<void(LinkProbe)>;

// Checks `address` with the client's limits and hands the probe to `done`, on an io thread, a
// blocking thread or the caller's (when refused at once); `done` must not block. `done` is
// destroyed uncalled when the runtime stops first.
void check_one_link(io::Runtime& runtime, std::shared_ptr<const LinkCheckClient> client, const url::Url& address,
                    LinkProbeDone done);

// Whether the probe is worth a second try after a pause: the server or the way to it may be
// having a bad moment.
[[nodiscard]] bool is_passing_failure(const LinkProbe& probe);

} // namespace tessalytack::net
