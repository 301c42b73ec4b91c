// The archive key of a bucket destination (an X25519 key pair named by its key id) and the key
// file that keeps its private half under a passphrase (Argon2id, then XChaCha20-Poly1305).
// Blocking (Argon2id takes 64 MiB and a moment); any thread.
#pragma once

#include "archive/seal_error.hpp"
#include "archive/secret_bytes.hpp"
#include "records/json_form.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::archive {

using PublicKeyBytes = std::array<std::uint8_t, 32>;

struct ArchivePublicKey {
  std::string id{}; // 16 lower-case hexadecimal digits
  PublicKeyBytes public_key{};
  friend bool operator==(const ArchivePublicKey&, const ArchivePublicKey&) = default;
};

// Held only while a key file is made or an archive is opened.
struct ArchiveSecretKey {
  std::string id{};
  PublicKeyBytes public_key{};
  SecretBytes<32> private_key{}; // exactly as drawn: X25519 clamps inside each multiplication

  [[nodiscard]] ArchivePublicKey public_half() const { return {id, public_key}; }
};

struct ArchiveKeyPair {
  ArchivePublicKey public_key;
  ArchiveSecretKey secret_key;
};

struct Kdf {
  std::string name{};
  std::uint32_t version = 0;
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt{};
  friend bool operator==(const Kdf&, const Kdf&) = default;
};

constexpr auto json_form(std::type_identity<Kdf>) {
  using K = Kdf;
  using records::field;
  return records::record<K>("Kdf", field("name", &K::name), field("version", &K::version),
                            field("memory_kib", &K::memory_kib), field("iterations", &K::iterations),
                            field("parallelism", &K::parallelism), field("salt", &K::salt));
}

// The key file.
struct WrappedKey {
  std::string format{};
  std::string id{};
  std::string public_key{}; // "public"
  Kdf kdf{};
  std::string nonce{};
  std::string private_key{}; // "private"
  friend bool operator==(const WrappedKey&, const WrappedKey&) = default;
};

constexpr auto json_form(std::type_identity<WrappedKey>) {
  using W = WrappedKey;
  using records::field;
  return records::record<W>("WrappedKey", field("format", &W::format), field("id", &W::id),
                            field("public", &W::public_key), field("kdf", &W::kdf), field("nonce", &W::nonce),
                            field("private", &W::private_key));
}

inline constexpr std::string_view kKeyFileFormat = "tessalytack-key/1";
// A key file is a few hundred bytes; a larger one is refused before it is parsed.
inline constexpr std::size_t kMaxKeyFileBytes = 64 * 1024;
// The most that opening a key file will spend.
inline constexpr std::uint32_t kMaxIterations = 16;
inline constexpr std::uint32_t kMaxMemoryKib = 1024 * 1024;
inline constexpr std::uint32_t kMaxParallelism = 16;

// The first 8 bytes of SHA-256 of the public key, as hexadecimal text.
[[nodiscard]] std::string archive_key_id(std::span<const std::uint8_t, 32> public_key);

[[nodiscard]] ArchiveKeyPair new_archive_key_pair();

[[nodiscard]] ArchiveSecretKey archive_key_from_private(std::span<const std::uint8_t, 32> private_key);

// Trimmed, strict Base64 of 32 bytes.
[[nodiscard]] std::expected<ArchivePublicKey, SealError> parse_archive_public_key(std::string_view text);

// The two keys must be one key's halves; anything else is a bug and fatal.
[[nodiscard]] WrappedKey wrap_private_key(const ArchiveSecretKey& secret, const ArchivePublicKey& public_key,
                                          std::span<const std::uint8_t> passphrase);

// Checks format, key id and costs (before any memory is spent), then derives and opens.
[[nodiscard]] std::expected<ArchiveSecretKey, SealError> unwrap_key_file(const WrappedKey& key_file,
                                                                         std::span<const std::uint8_t> passphrase);

// The key file as stored: pretty JSON with two spaces of indentation.
[[nodiscard]] std::string key_file_text(const WrappedKey& key_file);
// Reads a stored key file; one above 64 KiB is refused unread. Repeated members are refused,
// unknown ones ignored.
[[nodiscard]] std::expected<WrappedKey, SealError> parse_key_file(std::string_view text);

inline std::span<const std::uint8_t> passphrase_bytes(std::string_view passphrase) {
  return {reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size()};
}

} // namespace tessalytack::archive
