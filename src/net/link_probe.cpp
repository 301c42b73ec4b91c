/*
 * Asks a server for one address and reports what came back, following redirects itself. A
 * LinkCheck loops through next_hop, which applies the guard, then send, then hop_ended, which
 * either moves on to the redirect target or finishes; a host name makes a detour through
 * resolve_and_send on a blocking thread. The steps of one check run one after another, so its
 * fields need no lock, and the callback of the pending step holds the shared pointer that keeps
 * the check alive.
 */
#include "net/link_probe.hpp"

#include "io/runtime.hpp"
#include "io/transfers.hpp"
#include "net/fetch_settings.hpp"
#include "net/network_guard.hpp"
#include "net/page_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>

namespace tessalytack::net {

namespace {

bool is_ip_literal(const url::Url& address) {
  return address.host_type() == url::HostType::ipv4 || address.host_type() == url::HostType::ipv6;
}

// The address as a URL host: dotted IPv4, or IPv6 in brackets.
std::string host_text(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(address.is_v4 ? AF_INET : AF_INET6, address.bytes.data(), text, sizeof text);
  return address.is_v4 ? std::string(text) : "[" + std::string(text) + "]";
}

FetchLimits request_limits(const LinkCheckLimits& limits) {
  return {.max_body_bytes = 0,
          .max_redirects = limits.max_redirects,
          .address_filter = limits.address_filter,
          .connect_timeout = limits.connect_timeout,
          .total_timeout = limits.total_timeout};
}

struct LinkCheck : std::enable_shared_from_this<LinkCheck> {
  LinkCheck(io::Runtime& on, std::shared_ptr<const LinkCheckClient> shared, const url::Url& address,
            LinkProbeDone finished)
      : runtime(on), client(std::move(shared)), current(address), done(std::move(finished)) {}

  io::Runtime& runtime;
  std::shared_ptr<const LinkCheckClient> client;
  url::Url current;
  LinkProbeDone done;
  EasyHandle easy{curl_easy_init()};
  // curl keeps only a pointer to this list, so it has to outlive the transfer.
  HeaderList connect_to;
  std::string address_text;
  ConnectionGuard guard;
  std::uint64_t hop = 0;
  std::optional<std::uint16_t> first_redirect_status;
  // Starts true so that hops can only clear it: 301 then 302 gives false, and a later 308 does not
  // bring it back.
  bool permanent = true;
  // The transfer was ended here once the headers were in: no body is read.
  bool stopped = false;

  // Moves the callback out before the call, so a second finish would call an empty function;
  // callers return straight after it.
  void finish(LinkProbe probe) {
    LinkProbeDone finished = std::move(done);
    finished(std::move(probe));
  }

  // The bookmark's own address refused is a local link; a hop refused is a bad redirect.
  LinkProbe refused() const { return {.kind = hop == 0 ? LinkProbe::Local : LinkProbe::Redirects}; }

  void next_hop() {
    // With a limit of 5, hops 0 to 5 are sent, six requests in all, and hop 6 ends here unsent.
    if (hop > client->limits.max_redirects)
      return finish({.kind = LinkProbe::Redirects});
    if (!is_public_url(current, client->limits.address_filter))
      return finish(refused());
    if (is_ip_literal(current))
      return send(std::nullopt);
    runtime.run_blocking([self = shared_from_this()] { self->resolve_and_send(); });
  }

  void resolve_and_send() {
    auto addresses = client->resolve ? client->resolve(current.host()) : look_up_name(current.host());
    // A resolver that cannot be reached is the network failing, not the site gone.
    if (!addresses)
      return finish({.kind = addresses.error() == NameFailure::Unanswered ? LinkProbe::Network : LinkProbe::NoSite});
    if (addresses->empty())
      return finish({.kind = LinkProbe::NoSite});
    // A name with one admitted and one refused address keeps the first and goes on; only a name
    // left with none is refused.
    std::erase_if(*addresses, [this](const IpAddress& each) { return !client->limits.address_filter(each); });
    if (addresses->empty())
      return finish(refused());
    // A resolver of our own decides where the connection goes; the system's is asked again by
    // the HTTP library, and each address it connects to passes the filter.
    send(client->resolve ? std::optional(addresses->front()) : std::nullopt);
  }

  void send(const std::optional<IpAddress>& pinned) {
    CURL* handle = easy.get();
    curl_easy_reset(handle);
    stopped = false;
    guard = ConnectionGuard{};
    apply_fetch_limits(handle, request_limits(client->limits), guard,
                       std::chrono::duration_cast<std::chrono::milliseconds>(client->limits.total_timeout));
    // The reset above made the handle forget the old list, so it can be freed now.
    connect_to.reset();
    if (pinned) {
      const std::string port = std::to_string(current.port().value_or(url::default_port(current.scheme())));
      // For https on example.org without a port this reads example.org:443:ADDRESS:443. curl
      // connects to that address while the URL keeps the name, which the Host header and the
      // certificate check still use. IPv6 needs its brackets because colons part the fields.
      const std::string entry = std::string(current.host()) + ":" + port + ":" + host_text(*pinned) + ":" + port;
      connect_to.reset(curl_slist_append(nullptr, entry.c_str()));
      curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    }
    address_text = current.href_without_fragment();
    curl_easy_setopt(handle, CURLOPT_URL, address_text.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(handle, CURLOPT_USERAGENT, client->user_agent.c_str());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, this);
    // The header and body callbacks hold a bare this; the pointer captured here keeps it valid
    // until the transfer ends.
    runtime.transfers().start(handle, [self = shared_from_this()](CURLcode code) { self->hop_ended(code); });
  }

  // The blank line after the headers of a final (not 1xx) answer ends the transfer.
  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& check = *static_cast<LinkCheck*>(user);
    const std::string_view line(data, size * count);
    // curl hands over one header line per call. Returning less than its length aborts the transfer
    // with an error code, which stopped marks as intended; after a 103 the headers of the real
    // answer are still to come, so reading goes on.
    if (line == "\r\n" || line == "\n") {
      const long status = response_status(check.easy.get());
      if (status < 100 || status >= 200) {
        check.stopped = true;
        return 0;
      }
    }
    return line.size();
  }

  static size_t on_body(char*, size_t, size_t, void* user) {
    static_cast<LinkCheck*>(user)->stopped = true;
    return 0;
  }

  void hop_ended(CURLcode code) {
    CURL* handle = easy.get();
    if (code != CURLE_OK && !stopped) {
      switch (transfer_failure(code, handle, &guard).kind) {
      case FetchFailure::Timeout:
        return finish({.kind = LinkProbe::Timeout});
      case FetchFailure::Refused:
        return finish(refused());
      case FetchFailure::Failed:
      case FetchFailure::Cancelled:
        return finish({.kind = LinkProbe::Network});
      }
    }
    const auto status = static_cast<std::uint16_t>(std::clamp(response_status(handle), 0L, 65535L));
    // A 3xx without a Location that parses, such as a plain 304, falls through and is reported as
    // Answered.
    if (status >= 300 && status <= 399) {
      if (const auto location = response_header(handle, "Location")) {
        if (auto target = url::Url::parse(*location, &current)) {
          permanent = permanent && (status == 301 || status == 308);
          if (!first_redirect_status)
            first_redirect_status = status;
          current = std::move(*target);
          // Counted before next_hop, so that a refusal there is reported as Redirects rather than
          // Local.
          ++hop;
          return next_hop();
        }
      }
    }
    // Without the hop test, an address that never redirected would be reported as permanently
    // moved.
    finish({.kind = LinkProbe::Answered,
            .final_url = current.href(),
            .status = status,
            .first_redirect_status = first_redirect_status,
            .permanent = permanent && hop > 0});
  }
};

} // namespace

std::expected<std::shared_ptr<const LinkCheckClient>, std::string>
build_link_check_client(const LinkCheckLimits& limits, NameResolver resolve) {
  if (!http_library_ready())
    return std::unexpected(std::string("the HTTP library cannot start"));
  return std::make_shared<const LinkCheckClient>(
      LinkCheckClient{.limits = limits, .resolve = std::move(resolve), .user_agent = std::string(page_user_agent)});
}

void check_one_link(io::Runtime& runtime, std::shared_ptr<const LinkCheckClient> client, const url::Url& address,
                    LinkProbeDone done) {
  // shared_from_this works only once a shared pointer owns the object, so the first step starts
  // here and not in the constructor.
  auto check = std::make_shared<LinkCheck>(runtime, std::move(client), address, std::move(done));
  if (!check->easy)
    return check->finish({.kind = LinkProbe::Network});
  check->next_hop();
}

bool is_passing_failure(const LinkProbe& probe) {
  switch (probe.kind) {
  case LinkProbe::NoSite:
  case LinkProbe::Timeout:
  case LinkProbe::Network:
    return true;
  case LinkProbe::Answered:
    return probe.status == 429 || (probe.status >= 500 && probe.status <= 599);
  case LinkProbe::Local:
  case LinkProbe::Redirects:
    return false;
  }
  return false;
}

} // namespace tessalytack::net
