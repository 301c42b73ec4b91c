// A credential source that always hands out the token it was made with, for sync clients run
// against the relay stand-in by tools and benchmarks. Any thread.
#pragma once

#include "sync/net/session_connection.hpp"

#include <string>

namespace tessalytack::sync::net::testing {

class FixedToken final : public CredentialSource {
public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::expected<std::string, std::string>> token(bool) override { co_return token_; }

private:
  std::string token_;
};

} // namespace tessalytack::sync::net::testing
