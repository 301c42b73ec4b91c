// The device's Ed25519 identity key as a PKCS#8 version 2 document (RFC 5958, RFC 8410): the
// seed and the public key, written and read here because OpenSSL 3.0 writes only version 1 for
// Ed25519. Pure functions; any thread.
#pragma once

#include "sync/crypto/primitives.hpp"

#include <expected>

namespace tessalytack::sync::crypto {

inline constexpr std::size_t kMaxDeviceKeyDocument = 185;

// A new key pair from the random source, as its document.
[[nodiscard]] std::expected<Bytes, CryptoError> generate_device_key(RandomSource& random);

// The document of a given seed (83 bytes: version 2, the seed, the public key).
[[nodiscard]] Bytes device_key_document(const SigningKey& key);

// Only a version 2 document that carries the public key, and only when that key is the one the
// seed gives; anything else is `BadKey`. Attributes are allowed and skipped.
[[nodiscard]] std::expected<SigningKey, CryptoError> load_device_key(ByteView document);

} // namespace tessalytack::sync::crypto
