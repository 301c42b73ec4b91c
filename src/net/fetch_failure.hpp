// How a fetch failed, and the address it failed at; each caller turns the kind into its own
// outcome, and the address and the text are for the program's own reports only. Plain value; any
// thread.
#pragma once

#include "url/url.hpp"

#include <cstdint>
#include <string>

namespace tessalytack::net {

struct FetchFailure {
  enum class Kind : std::uint8_t {
    // The guard or the policy refused the address, a redirect target or every resolved address.
    Refused,
    Timeout,
    // Anything else: resolution, connection, protocol or TLS errors.
    Failed,
    // The caller asked for the end of the request before it had its answer.
    Cancelled,
  };
  using enum Kind;

  // Before any request was made.
  FetchFailure(Kind failed) : kind(failed) {}
  // At `at`: its user name and password are left out of the address.
  FetchFailure(Kind failed, const url::Url& at);

  // A failure means its kind; where it happened is for the reports.
  friend bool operator==(const FetchFailure& failure, Kind kind) { return failure.kind == kind; }

  // "http://10.0.0.1/: refused"; the kind alone when there is no address.
  [[nodiscard]] std::string diagnostic() const;

  Kind kind;
  // The request that failed (a redirect's target when following it failed), without its
  // fragment; empty before any request.
  std::string address;
  // What the HTTP library (or the policy) said went wrong, never with the whole address.
  std::string text;
  // No connection to the host (or the proxy) was made: it could not be reached, rather than
  // answering badly.
  bool while_connecting = false;
  // The connection, secure or not, never became ready for the request: no connection was made,
  // or its TLS set-up failed or ran out of time. Nothing of the request reached the server.
  bool while_setting_up = false;
  // A proxy answered the request for a tunnel, and not with success.
  bool proxy_tunnel = false;
  // Two Failed cases a person can act on, told apart from the rest for the page's words.
  enum class Cause : std::uint8_t { other, too_many_redirects, untrusted_certificate };
  Cause cause = Cause::other;
};

} // namespace tessalytack::net
