// The upgrade request to the relay: where it goes and the two headers it carries. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::sync::net {

struct RelayRequest {
  bool tls = true;
  std::string host;
  std::uint16_t port = 443;
  // Path and query, at least "/".
  std::string target = "/";
  // "Bearer " and the token.
  std::string authorization;
};

inline constexpr std::string_view kProtoHeader = "X-Tessaly-Proto";
inline constexpr std::string_view kProtoVersion = "2";

// Fails with the URL's error text, "the relay address must be ws or wss", "plain ws is only for
// this computer" (the token would cross the network in clear) or "failed to parse header value"
// for a token holding a control byte.
[[nodiscard]] std::expected<RelayRequest, std::string> relay_request(std::string_view relay_url,
                                                                     std::string_view token);

} // namespace tessalytack::sync::net
