/*
 * Makes and checks compact signed tokens of three base64url parts joined by dots. Signing puts an
 * HMAC-SHA-256 over the header and payload text at the end; reading recomputes it over the
 * received text and decodes the payload only once it matches. Both directions use the same
 * signature helper, so they must agree on the exact text signed. No state is kept between calls.
 */
#include "tools/stand_ins/stand_in_token.hpp"

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <vector>

namespace tessalytack::stand_ins {
namespace {

std::string signature(std::string_view signed_part, std::string_view secret) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), mac, &length);
  // The 32 bytes of the MAC become 43 characters, the form in which read_token compares
  // signatures.
  return base64url(std::string_view(reinterpret_cast<const char*>(mac), length));
}

} // namespace

std::string base64url(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, then a zero byte: 32 bytes need 4
  // * 11 + 1 = 45.
  std::vector<unsigned char> out(4 * ((bytes.size() + 2) / 3) + 1);
  const int written =
      EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  std::string text(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
  while (text.ends_with('='))
    text.pop_back();
  for (char& c : text)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> from_base64url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/' || c == '=')
      return std::nullopt;
  }
  // A length of 4n + 2 lacks two '=' and 4n + 3 lacks one; 4n + 1 gives 3 here, a length no
  // encoding has.
  const std::size_t padding = (4 - standard.size() % 4) % 4;
  if (padding == 3)
    return std::nullopt;
  standard.append(padding, '=');
  std::vector<unsigned char> out(standard.size());
  const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(standard.data()),
                                      static_cast<int>(standard.size()));
  if (written < 0)
    return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded bytes, so it comes off here: "TQ" becomes "TQ==",
  // decodes to 3 bytes and leaves 1.
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written) - padding);
}

std::string sign_token(const TokenClaims& claims, std::string_view secret) {
  const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
  const nlohmann::json payload{{"sub", claims.sub},
                               {"email", claims.email},
                               {"exp", claims.exp},
                               {"session_id", claims.session},
                               {"role", "authenticated"}};
  const std::string signed_part = header + "." + base64url(payload.dump());
  return signed_part + "." + signature(signed_part, secret);
}

std::optional<TokenClaims> read_token(std::string_view token, std::string_view secret) {
  const std::size_t first = token.find('.');
  // A third dot stays in the signature part, where the comparison fails because base64url has no
  // dot.
  const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos)
    return std::nullopt;
  const std::string expected = signature(token.substr(0, second), secret);
  const std::string_view given = token.substr(second + 1);
  // CRYPTO_memcmp needs equal lengths, and its time does not depend on where the texts differ.
  if (given.size() != expected.size() || CRYPTO_memcmp(given.data(), expected.data(), given.size()) != 0)
    return std::nullopt;
  const auto payload = from_base64url(token.substr(first + 1, second - first - 1));
  if (!payload)
    return std::nullopt;
  // With exceptions off, a malformed payload gives a discarded value, which is_object turns away.
  const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
  if (!claims.is_object() || !claims.contains("sub") || !claims["sub"].is_string() || !claims.contains("exp") ||
      !claims["exp"].is_number_integer())
    return std::nullopt;
  return TokenClaims{.sub = claims["sub"].get<std::string>(),
                     .email = claims.value("email", std::string()),
                     .exp = claims["exp"].get<std::int64_t>(),
                     .session = claims.value("session_id", std::string())};
}

} // namespace tessalytack::stand_ins
