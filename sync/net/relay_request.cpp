/*
 * Turns the relay's URL and the sign-in token into the parts of an upgrade request. The checks run
 * in order and the first to fail gives its text, so a request is built only from input that passed
 * them.
 */
#include "sync/net/relay_request.hpp"

#include "net/service.hpp"
#include "url/parse_error.hpp"
#include "url/url.hpp"

#include <algorithm>

namespace tessalytack::sync::net {
namespace {

bool header_safe(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    // Through unsigned char, since a byte of 128 or more may be negative as char and would count
    // as below 32.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

} // namespace

std::expected<RelayRequest, std::string> relay_request(std::string_view relay_url, std::string_view token) {
  auto parsed = url::Url::parse(relay_url);
  if (!parsed)
    return std::unexpected(std::string(url::message(parsed.error())));
  const url::Url& address = *parsed;
  if (address.scheme() != "ws" && address.scheme() != "wss")
    return std::unexpected(std::string("the relay address must be ws or wss"));
  if (!address.has_host() || address.host().empty())
    return std::unexpected(std::string("the relay address has no host"));
  const bool tls = address.scheme() == "wss";
  // The token rides in the upgrade request: in clear over ws, so ws stays on this computer.
  if (!tls && !tessalytack::net::is_loopback_host(address))
    return std::unexpected(std::string("plain ws is only for this computer"));
  if (!header_safe(token))
    return std::unexpected(std::string("failed to parse header value"));
  RelayRequest request;
  request.tls = tls;
  // upgrade puts the brackets back for the Host header, going by the colon in the host.
  std::string host(address.host());
  // The socket layer wants an IPv6 address without its brackets.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  request.host = std::move(host);
  request.port = address.port().value_or(tls ? 443 : 80);
  request.target = std::string(address.path().empty() ? "/" : address.path());
  // Path /a with query b=1 gives /a?b=1; an empty path gives /?b=1.
  if (auto query = address.query())
    request.target += "?" + std::string(*query);
  request.authorization = "Bearer " + std::string(token);
  return request;
}

} // namespace tessalytack::sync::net
