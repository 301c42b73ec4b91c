// The one client of the hosted account service: the authentication calls under "/auth/v1/",
// which carry the service's publishable key, and the hosted account function, which carries the
// person's access token instead. A call hands back the answer's status and body, whatever the
// status; only a failed exchange is an error here. Each call builds its own client and waits
// for its answer: call from a task thread, never an io thread.
#pragma once

#include "error/command_error.hpp"
#include "net/fetch_failure.hpp"
#include "net/service.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::account {

using Json = nlohmann::json;

struct ServiceSettings {
  // "https://host" (or "http://" to this machine), without a final "/"; empty: the build has no
  // account service.
  std::string base{};
  // The publishable key, sent as the header "apikey" on every authentication call.
  std::string key{};
  // The program's version, for the User-Agent.
  std::string version{};
  // PEM text of an authority trusted instead of the system's (test runs against a stand-in).
  std::string authority{};
};

// The service's answer: its status and its body read as JSON, null when the body is empty, cut
// off or no JSON.
struct ServiceAnswer {
  std::uint16_t status = 0;
  Json body{};
};

class ServiceClient {
public:
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kTotalTimeout{15};

  ServiceClient(io::Transfers& transfers, ServiceSettings settings)
      : transfers_(transfers), settings_(std::move(settings)) {}

  // A POST of `body` as compact JSON to "/auth/v1/" followed by `path` ("otp", "verify",
  // "token?grant_type=refresh_token").
  [[nodiscard]] std::expected<ServiceAnswer, error::CommandError> auth_request(std::string_view path,
                                                                               const Json& body) const;
  // Ends this device's session with the service; what comes back is of no interest.
  void sign_out_request(std::string_view access_token) const;
  // A POST to the hosted account function, with the token as the bearer and never the key;
  // `time_out` replaces the total time-out for this call.
  [[nodiscard]] std::expected<ServiceAnswer, error::CommandError>
  call_account_function(const Json& body, std::optional<std::string_view> access_token,
                        std::optional<std::chrono::milliseconds> time_out) const;

  [[nodiscard]] const ServiceSettings& settings() const { return settings_; }

private:
  // The client of one call, or why none can be built.
  [[nodiscard]] std::expected<net::Service, error::CommandError> http_client() const;
  [[nodiscard]] std::expected<ServiceAnswer, error::CommandError> post(std::string_view path,
                                                                       std::optional<std::string> body,
                                                                       std::vector<std::string> headers,
                                                                       std::chrono::milliseconds time_out) const;

  io::Transfers& transfers_;
  ServiceSettings settings_;
};

// The error of a failed exchange: `no_connection` when the connection (or its TLS set-up) was
// never ready, else `service_failed`; the client's text, never the address.
[[nodiscard]] error::CommandError transport_error(const net::FetchFailure& failure);

// "auth otp answered 503 Service Unavailable", `network` and `service_failed`.
[[nodiscard]] error::CommandError answered_error(std::string_view label, long status);

} // namespace tessalytack::account
