// The primitives under the sealed archive and the key file: SHA-256, HKDF-SHA256, Argon2id,
// X25519, XChaCha20-Poly1305 and strict Base64. Thin, checked calls into OpenSSL, libargon2 and
// libsodium, so that no other file of the archive needs their headers. Any thread.
#pragma once

#include "archive/secret_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::archive {

using Bytes = std::span<const std::uint8_t>;

inline constexpr std::size_t kX25519Bytes = 32;
inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 24;
inline constexpr std::size_t kAeadTagBytes = 16;

// A streaming SHA-256.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view text) { update(std::as_bytes(std::span(text.data(), text.size()))); }
  [[nodiscard]] std::array<std::uint8_t, 32> finish();

private:
  void* context_;
};

[[nodiscard]] std::array<std::uint8_t, 32> sha256(Bytes bytes);
[[nodiscard]] std::string lower_hex(Bytes bytes);

// HKDF-SHA256 (extract and expand) into `out`; false only when the library refuses the call.
[[nodiscard]] bool hkdf_sha256(Bytes key_material, Bytes salt, Bytes info, std::span<std::uint8_t> out);

struct Argon2Costs {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
};

// Argon2id version 0x13 with an optional secret and associated data; false when Argon2 refuses
// the costs (no pass, too little memory for the lanes, no lane) or cannot get the memory.
[[nodiscard]] bool argon2id(Bytes password, Bytes salt, Bytes secret, Bytes associated_data, const Argon2Costs& costs,
                            std::span<std::uint8_t> out);

// Public key of a private key (clamping happens inside the multiplication).
[[nodiscard]] std::array<std::uint8_t, 32> x25519_public(std::span<const std::uint8_t, 32> private_key);
// The shared secret; none when the agreement is not contributory (the result would be all zeros).
[[nodiscard]] std::optional<SecretBytes<32>> x25519_shared(std::span<const std::uint8_t, 32> private_key,
                                                           std::span<const std::uint8_t, 32> public_key);

// XChaCha20-Poly1305 (IETF): `out` holds plain.size() + 16 bytes.
void aead_seal(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce, Bytes plain,
               Bytes associated_data, std::uint8_t* out);
// `out` holds sealed.size() - 16 bytes; false when the tag does not match.
[[nodiscard]] bool aead_open(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 24> nonce,
                             Bytes sealed, Bytes associated_data, std::uint8_t* out);

// Standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(Bytes bytes);
// Canonical padding required, trailing bits refused, no white space; none otherwise.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

} // namespace tessalytack::archive
