// The client of the build's own services (the update host, the feedback service): HTTPS only, to
// the configured host, redirects followed by the HTTP library to HTTPS addresses only, the proxy
// environment variables followed as the library follows them, and no other guard. A request
// whose address carries a user name or password is refused, and no failure's text holds the
// address. Any thread; send_and_wait blocks its caller, so never on an io thread.
#pragma once

#include "net/request.hpp"
#include "url/url.hpp"

#include <chrono>
#include <string>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::net {

struct Service {
  // An address on the configured host ("https://host" or any address there): every request goes
  // to its scheme, host and port.
  std::string host{};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{15000};
  std::string user_agent{};
  // Redirects followed; none when 0.
  long max_redirects = 0;
  // PEM text of an authority trusted instead of the system's (tests trust their own).
  std::string authority{};
  // Plain HTTP is spoken too when the host is this machine (a developer's own stand-in); never to
  // any other host.
  bool plain_http_to_loopback = false;
};

// Whether the address names this machine: 127.0.0.0/8, [::1] or "localhost".
[[nodiscard]] bool is_loopback_host(const url::Url& address);

// Sends the request and hands the answer, with the body of any status, to `done` on an io thread
// (or on the caller's when refused at once); `done` must not block, and is destroyed uncalled
// when the transfers close first. Refused: the address is not on the service's host or carries
// a user name or password.
void send(io::Transfers& transfers, const Service& service, Request request, Done done);

// The same, waiting for the answer; Cancelled "the program is ending" when the transfers close
// first.
[[nodiscard]] Answer send_and_wait(io::Transfers& transfers, const Service& service, Request request);

// The PEM text of the certificate authorities the HTTP library trusts by default (its bundle
// file); empty when it names none or the file cannot be read.
[[nodiscard]] std::string system_authorities();

} // namespace tessalytack::net
