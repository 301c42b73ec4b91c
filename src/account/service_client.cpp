/*
 * Sends the account service's requests as POSTs and hands back status and JSON body, leaving it to
 * the callers to judge the status. Each public call picks its path and headers and goes through
 * post, which first has http_client check the configured address, then sends and waits. An error
 * comes back only when no client can be built or the exchange itself fails.
 */
#include "account/service_client.hpp"

#include "net/status_phrase.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

namespace tessalytack::account {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

ServiceAnswer answer_of(const net::Response& response) {
  ServiceAnswer answer{.status = static_cast<std::uint16_t>(response.status), .body = nullptr};
  // The last argument turns parse exceptions off: bad text gives a discarded value, and the
  // answer's body then stays null.
  Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_discarded())
    answer.body = std::move(body);
  return answer;
}

} // namespace

std::expected<net::Service, CommandError> ServiceClient::http_client() const {
  if (settings_.base.empty())
    return std::unexpected(error::error_from_http_client("this build has no account service"));
  const auto base = url::Url::parse(settings_.base);
  // Plain http is let through only to a loopback host, since tokens and codes travel in these
  // requests; an address that does not parse is refused too.
  const bool allowed =
      base && (base->scheme() == "https" || (base->scheme() == "http" && net::is_loopback_host(*base)));
  if (!allowed)
    return std::unexpected(
        error::error_from_http_client("the account service's address is neither https nor on this computer"));
  return net::Service{.host = settings_.base,
                      .connect_timeout = kConnectTimeout,
                      .total_timeout = kTotalTimeout,
                      .user_agent = "TessalyTack/" + settings_.version,
                      .authority = settings_.authority,
                      .plain_http_to_loopback = true};
}

std::expected<ServiceAnswer, CommandError> ServiceClient::post(std::string_view path, std::optional<std::string> body,
                                                               std::vector<std::string> headers,
                                                               std::chrono::milliseconds time_out) const {
  auto service = http_client();
  if (!service)
    return std::unexpected(service.error());
  // Taken before the body is moved into the request, after which it could no longer be relied on.
  const bool has_body = body.has_value();
  net::Request request{.address = settings_.base + std::string(path),
                       .post_body = std::move(body),
                       .content_type = has_body ? "application/json" : "",
                       .headers = std::move(headers),
                       .time_limit = time_out};
  // Without a body the POST still goes out as one, empty.
  if (!request.post_body)
    request.post_body = std::string();
  auto answer = net::send_and_wait(transfers_, *service, std::move(request));
  if (!answer)
    return std::unexpected(transport_error(answer.error()));
  return answer_of(*answer);
}

// Zero sets no limit for this one call, so the client's total time-out is the one that counts.
std::expected<ServiceAnswer, CommandError> ServiceClient::auth_request(std::string_view path, const Json& body) const {
  return post("/auth/v1/" + std::string(path), body.dump(), {"apikey: " + settings_.key}, std::chrono::milliseconds(0));
}

// The result is dropped on purpose, so that signing out on this device does not depend on the
// service being reachable.
void ServiceClient::sign_out_request(std::string_view access_token) const {
  (void)post("/auth/v1/logout?scope=local", std::nullopt,
             {"apikey: " + settings_.key, "Authorization: Bearer " + std::string(access_token)},
             std::chrono::milliseconds(0));
}

std::expected<ServiceAnswer, CommandError>
ServiceClient::call_account_function(const Json& body, std::optional<std::string_view> access_token,
                                     std::optional<std::chrono::milliseconds> time_out) const {
  std::vector<std::string> headers;
  if (access_token)
    headers.push_back("Authorization: Bearer " + std::string(*access_token));
  // Without a limit of its own the call passes zero, like the authentication calls; delete_account
  // passes 60 seconds by default.
  return post("/functions/v1/billing", body.dump(), std::move(headers),
              time_out.value_or(std::chrono::milliseconds(0)));
}

CommandError transport_error(const net::FetchFailure& failure) {
  // The split matters to delete_account: no_connection proves that the request was never handled,
  // while service_failed leaves the outcome open.
  return error::command_error_new(ErrorCode::network,
                                  failure.while_setting_up ? ErrorDetail::no_connection : ErrorDetail::service_failed,
                                  failure.text);
}

CommandError answered_error(std::string_view label, long status) {
  return error::command_error_new(ErrorCode::network, ErrorDetail::service_failed,
                                  fmt::format("{} answered {} {}", label, status, net::status_phrase(status)));
}

} // namespace tessalytack::account
