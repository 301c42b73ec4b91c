// The cryptographic building blocks of the sync wire over libsodium: SHA-256, HMAC-SHA-256,
// HKDF-SHA256, ChaCha20-Poly1305 (IETF, detached tags), X25519 with one-use ephemeral keys,
// Ed25519 signing, and the secure random source. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace tessalytack::sync::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Digest = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using DeviceId = std::array<std::uint8_t, 16>;
using StreamId = std::array<std::uint8_t, 16>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Tag16 = std::array<std::uint8_t, 16>;

// The failures of the wire's crypto. `Spent`: an exchange key asked to seal a second time;
// `BadAccountId`: an account id that holds a zero byte, which the relay hello cannot tell apart.
enum class CryptoError { NotSealed, DoesNotOpen, BadSignature, BadKey, NoRandom, Spent, BadAccountId };

[[nodiscard]] std::string_view crypto_error_text(CryptoError error);

// A secure random source. The program uses `system_random`; tests hand in their own.
class RandomSource {
public:
  virtual ~RandomSource() = default;
  // Fills the bytes; false when the source failed.
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's source through libsodium; safe on every thread.
[[nodiscard]] RandomSource& system_random();

[[nodiscard]] inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The pieces one after another, with no lengths between them.
[[nodiscard]] Bytes joined(std::initializer_list<ByteView> pieces);

[[nodiscard]] Digest sha256(ByteView message);
[[nodiscard]] Digest hmac_sha256(ByteView key, ByteView message);

// RFC 5869 extract-then-expand; at most 255 blocks (8160 bytes) can be asked for.
[[nodiscard]] Bytes hkdf_sha256(ByteView salt, ByteView input_key, ByteView info, std::size_t length);
[[nodiscard]] Key32 hkdf_sha256_32(ByteView salt, ByteView input_key, ByteView info);

// Encrypts `text` in place and gives the tag.
[[nodiscard]] Tag16 aead_seal_in_place(const Key32& key, const Nonce12& nonce, ByteView associated,
                                       std::span<std::uint8_t> text);
// Checks the tag and decrypts `text` in place; false (text unchanged) when the tag does not verify.
[[nodiscard]] bool aead_open_in_place(const Key32& key, const Nonce12& nonce, ByteView associated,
                                      std::span<std::uint8_t> text, const Tag16& tag);

// An X25519 private key for exactly one agreement: it can only be moved, and the agreement
// consumes it. Wiped when it goes.
class EphemeralKey {
public:
  EphemeralKey(EphemeralKey&& other) noexcept;
  EphemeralKey& operator=(EphemeralKey&& other) noexcept;
  EphemeralKey(const EphemeralKey&) = delete;
  EphemeralKey& operator=(const EphemeralKey&) = delete;
  ~EphemeralKey();

  // From a given private key: the RFC 7748 vectors and the cross-check use it.
  [[nodiscard]] static EphemeralKey from_private(const Key32& secret);

  [[nodiscard]] const PublicKey& public_key() const { return public_; }

private:
  EphemeralKey() = default;
  friend std::expected<EphemeralKey, CryptoError> x25519_generate(RandomSource& random);
  friend std::expected<Key32, CryptoError> x25519_shared_secret(EphemeralKey&& key, const PublicKey& peer);
  void wipe();

  Key32 secret_{};
  PublicKey public_{};
  bool live_ = false;
};

[[nodiscard]] std::expected<EphemeralKey, CryptoError> x25519_generate(RandomSource& random);
// RFC 7748 X25519; `BadKey` for a peer key that libsodium refuses (low order, all-zero result)
// and for a key already used.
[[nodiscard]] std::expected<Key32, CryptoError> x25519_shared_secret(EphemeralKey&& key, const PublicKey& peer);
// The bare RFC 7748 function, for its test vectors: scalar and u-coordinate in, u out.
[[nodiscard]] std::expected<Key32, CryptoError> x25519(const Key32& scalar, const PublicKey& u);

// An Ed25519 key pair: the 32-byte seed and its public key.
class SigningKey {
public:
  [[nodiscard]] static SigningKey from_seed(const Key32& seed);
  SigningKey(const SigningKey&) = default;
  SigningKey& operator=(const SigningKey&) = default;
  ~SigningKey();

  [[nodiscard]] const PublicKey& public_key() const { return public_; }
  [[nodiscard]] const Key32& seed() const { return seed_; }
  [[nodiscard]] Signature sign(ByteView message) const;

private:
  SigningKey() = default;
  Key32 seed_{};
  PublicKey public_{};
  std::array<std::uint8_t, 64> secret_{};
};

[[nodiscard]] bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature);

} // namespace tessalytack::sync::crypto
