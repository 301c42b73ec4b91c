// One request to the public web on the person's behalf: the address vetted by the network guard
// and every connection by the connect-time guard, no proxy, the body of a 2xx answer only and up
// to the limits' cap, no redirect followed by the HTTP library. A caller follows a redirect by
// sending the Location's target as a new request, which the guard vets in turn. Any thread.
#pragma once

#include "net/fetch_limits.hpp"
#include "net/request.hpp"

#include <optional>
#include <string>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::net {

struct PublicWeb {
  FetchLimits limits{};
  std::string user_agent{};
  // PEM certificates trusted in place of the system's (a loopback stand-in's own authority).
  std::optional<std::string> trusted_roots{};
};

// Sends the request, with every content coding the library can undo (the cap counts what comes
// out), and hands the answer to `done` on an io thread (or on the caller's when refused at once);
// `done` must not block, and is destroyed uncalled when the transfers close first. Any status is
// a response; a body that passes the cap ends the transfer and answers too_long. Failures:
// Refused (the address, or every resolved address), Timeout, Cancelled, Failed.
void send(io::Transfers& transfers, const PublicWeb& web, Request request, Done done);

} // namespace tessalytack::net
