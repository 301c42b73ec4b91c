/*
 * Hashes the bytes in one call to OpenSSL's SHA256 and spells out the 32-byte digest, two
 * characters per byte.
 */
#include "db/sha256_hex.hpp"

#include <openssl/sha.h>

#include <array>

namespace tessalytack::db {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    // High half first: 0x3a gives 3, then a.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

} // namespace tessalytack::db
