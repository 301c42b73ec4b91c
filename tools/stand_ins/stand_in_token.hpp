// The access tokens of the service stand-ins: compact JWTs signed with HMAC-SHA-256 under one
// secret that the account stand-in issues them with and the relay stand-in checks them with.
// Tests and developers only; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::stand_ins {

// The stand-ins' shared test secret; nothing outside a test trusts it.
inline constexpr std::string_view kStandInSecret = "tessalytack stand-in secret, for tests only";

struct TokenClaims {
  // The account's id.
  std::string sub{};
  std::string email{};
  // Unix seconds.
  std::int64_t exp = 0;
  // The sign-in this token belongs to, so that ending it ends its tokens.
  std::string session{};
};

[[nodiscard]] std::string sign_token(const TokenClaims& claims, std::string_view secret = kStandInSecret);
// The claims of a well-signed token; none for a bad signature or form. Expiry is the caller's.
[[nodiscard]] std::optional<TokenClaims> read_token(std::string_view token, std::string_view secret = kStandInSecret);

[[nodiscard]] std::string base64url(std::string_view bytes);
[[nodiscard]] std::optional<std::string> from_base64url(std::string_view text);

} // namespace tessalytack::stand_ins
