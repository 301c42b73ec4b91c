/*
 * Makes X25519 key pairs, names each by a hash of its public half, and moves the private half into
 * and out of a key file sealed under a passphrase. Wrapping derives a key with Argon2id from the
 * passphrase and a fresh salt, then seals the 32 private bytes under it. Unwrapping repeats the
 * derivation with the salt and costs stored in the file, opens the seal and rebuilds the public
 * half to compare. Stored text goes through parse_key_file first, which settles its size and
 * shape; unwrap_key_file then judges the values. Bad input comes back as a SealError, while a
 * caller's mistake in wrapping aborts.
 */
#include "archive/archive_key.hpp"

#include "archive/crypto.hpp"
#include "archive/known_answer_seams.hpp"
#include "base/trim.hpp"
#include "records/json_document.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace tessalytack::archive {

namespace {

constexpr std::size_t kSaltBytes = 16;
// The 32 private bytes and the Poly1305 tag of 16, so 48. Unwrapping insists on this exact length,
// which is why opening writes exactly 32 bytes.
constexpr std::size_t kSealedPrivateBytes = 32 + kAeadTagBytes;
// Written into each new key file, so a change here leaves existing files readable. The values must
// stay within the header's limits, or unwrap_key_file would refuse the files made here.
constexpr Argon2Costs kBuiltInCosts{.memory_kib = 65536, .iterations = 3, .parallelism = 1};
// 19 is 0x13, the Argon2 version that argon2id() sets for itself; the two must change together.
constexpr std::uint32_t kArgon2Version = 19;

[[noreturn]] void fatal(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

// Ties the sealed private key to its format and public key.
std::vector<std::uint8_t> key_file_associated_data(std::string_view format,
                                                   std::span<const std::uint8_t, 32> public_key) {
  // No separator is needed: the key is always the last 32 bytes. Sealing and opening must build
  // the same bytes, or the tag check fails.
  std::vector<std::uint8_t> data(format.begin(), format.end());
  data.insert(data.end(), public_key.begin(), public_key.end());
  return data;
}

std::optional<SecretBytes<32>> derive_passphrase_key(std::span<const std::uint8_t> passphrase,
                                                     std::span<const std::uint8_t> salt, const Argon2Costs& costs) {
  SecretBytes<32> key;
  // No secret and no associated data go into the derivation. Costs that Argon2 rejects give
  // nullopt.
  if (!argon2id(passphrase, salt, {}, {}, costs, key.span()))
    return std::nullopt;
  return key;
}

// One Base64 member of exactly `length` bytes, read as it stands (no trimming).
std::expected<std::vector<std::uint8_t>, SealError> decode_key_file_field(std::string_view text, std::size_t length,
                                                                          std::string_view detail) {
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(text);
  // The exact length lets unwrap_key_file view the nonce as a fixed-size span.
  if (!bytes || bytes->size() != length)
    return std::unexpected(SealError::unreadable(detail));
  return std::move(*bytes);
}

} // namespace

std::string archive_key_id(std::span<const std::uint8_t, 32> public_key) {
  const std::array<std::uint8_t, 32> digest = sha256(public_key);
  // 8 bytes give 16 digits.
  return lower_hex(std::span(digest).first(8));
}

ArchiveKeyPair new_archive_key_pair() { return new_archive_key_pair_with(system_random()); }

ArchiveKeyPair new_archive_key_pair_with(RandomSource& random) {
  SecretBytes<32> drawn;
  random.fill(drawn.span());
  ArchiveSecretKey secret = archive_key_from_private(drawn.span());
  // Copied out before the secret is moved into the result.
  ArchivePublicKey public_key = secret.public_half();
  return {std::move(public_key), std::move(secret)};
}

// The public half and the id are computed here, not taken from the caller, so the three members
// agree.
ArchiveSecretKey archive_key_from_private(std::span<const std::uint8_t, 32> private_key) {
  ArchiveSecretKey key;
  key.private_key = SecretBytes<32>(private_key);
  key.public_key = x25519_public(private_key);
  key.id = archive_key_id(key.public_key);
  return key;
}

std::expected<ArchivePublicKey, SealError> parse_archive_public_key(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> bytes = base64_decode(trim_ascii_space(text));
  if (!bytes)
    return std::unexpected(SealError::unreadable("public key is not base64"));
  // Must come before the copy below, which writes into a fixed array of 32 bytes.
  if (bytes->size() != 32)
    return std::unexpected(SealError::unreadable("public key is not 32 bytes"));
  ArchivePublicKey key;
  std::ranges::copy(*bytes, key.public_key.begin());
  key.id = archive_key_id(key.public_key);
  return key;
}

WrappedKey wrap_private_key(const ArchiveSecretKey& secret, const ArchivePublicKey& public_key,
                            std::span<const std::uint8_t> passphrase) {
  return wrap_private_key_with(secret, public_key, passphrase, system_random());
}

WrappedKey wrap_private_key_with(const ArchiveSecretKey& secret, const ArchivePublicKey& public_key,
                                 std::span<const std::uint8_t> passphrase, RandomSource& random) {
  // Without this check a mismatched pair would still seal, but unwrap_key_file would later answer
  // KeyMismatch even for the right passphrase.
  if (secret.id != public_key.id || secret.public_key != public_key.public_key)
    fatal("wrap: the public key is not the private key's");
  std::array<std::uint8_t, kSaltBytes> salt{};
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  // Both are drawn anew for each wrap, so the same passphrase gives a different sealing key each
  // time. Salt comes before nonce: with a source of fixed bytes, swapping them changes the file.
  random.fill(salt);
  random.fill(nonce);
  const std::optional<SecretBytes<32>> key = derive_passphrase_key(passphrase, salt, kBuiltInCosts);
  if (!key)
    fatal("the built-in Argon2id cost is valid");
  std::array<std::uint8_t, kSealedPrivateBytes> sealed{};
  aead_seal(key->span(), nonce, secret.private_key.span(),
            key_file_associated_data(kKeyFileFormat, public_key.public_key), sealed.data());
  // Salt, nonce and costs are stored in the open because opening needs them before it has a key;
  // the derived key itself is not stored.
  return WrappedKey{
      .format = std::string(kKeyFileFormat),
      .id = public_key.id,
      .public_key = base64_encode(public_key.public_key),
      .kdf = Kdf{.name = "argon2id",
                 .version = kArgon2Version,
                 .memory_kib = kBuiltInCosts.memory_kib,
                 .iterations = kBuiltInCosts.iterations,
                 .parallelism = kBuiltInCosts.parallelism,
                 .salt = base64_encode(salt)},
      .nonce = base64_encode(nonce),
      .private_key = base64_encode(sealed),
  };
}

std::expected<ArchiveSecretKey, SealError> unwrap_key_file(const WrappedKey& key_file,
                                                           std::span<const std::uint8_t> passphrase) {
  if (key_file.format != kKeyFileFormat)
    return std::unexpected(SealError::unreadable("unknown format"));
  const ArchivePublicKey public_key = TRY(parse_archive_public_key(key_file.public_key));
  // The id on the right was computed from the file's public key, so this catches a file whose two
  // members disagree before the costly derivation.
  if (key_file.id != public_key.id)
    return std::unexpected(SealError::of(SealErrorKind::KeyMismatch));
  const Kdf& kdf = key_file.kdf;
  if (kdf.name != "argon2id" || kdf.version != kArgon2Version)
    return std::unexpected(SealError::unreadable("unknown key derivation"));
  // A key file comes from the bucket: its costs are held to what this program would spend
  // before anything is decoded or allocated.
  if (kdf.iterations > kMaxIterations || kdf.memory_kib > kMaxMemoryKib || kdf.parallelism > kMaxParallelism)
    return std::unexpected(SealError::unreadable("key derivation cost beyond the limits"));
  const std::vector<std::uint8_t> salt = TRY(decode_key_file_field(kdf.salt, kSaltBytes, "salt"));
  const std::vector<std::uint8_t> nonce = TRY(decode_key_file_field(key_file.nonce, kAeadNonceBytes, "nonce"));
  const std::vector<std::uint8_t> sealed =
      TRY(decode_key_file_field(key_file.private_key, kSealedPrivateBytes, "private key"));

  // The limits above are upper bounds only. An iteration count of 0 passes them and is refused
  // here, by Argon2 itself.
  const std::optional<SecretBytes<32>> key = derive_passphrase_key(
      passphrase, salt, {.memory_kib = kdf.memory_kib, .iterations = kdf.iterations, .parallelism = kdf.parallelism});
  if (!key)
    return std::unexpected(SealError::unreadable("invalid key derivation cost"));
  SecretBytes<32> private_key;
  // A failed tag looks the same whether the passphrase is wrong or the salt, nonce, public key or
  // sealed bytes were changed; all are answered as WrongPassphrase.
  if (!aead_open(key->span(), std::span<const std::uint8_t, kAeadNonceBytes>(nonce.data(), kAeadNonceBytes), sealed,
                 key_file_associated_data(key_file.format, public_key.public_key), private_key.data()))
    return std::unexpected(SealError::of(SealErrorKind::WrongPassphrase));
  ArchiveSecretKey secret = archive_key_from_private(private_key.span());
  // The seal proves only that the members were sealed together. Deriving the public half again
  // shows that the private key really belongs to the public key the file names.
  if (secret.public_key != public_key.public_key || secret.id != key_file.id)
    return std::unexpected(SealError::of(SealErrorKind::KeyMismatch));
  return secret;
}

std::string key_file_text(const WrappedKey& key_file) { return records::to_json(key_file).dump(2); }

std::expected<WrappedKey, SealError> parse_key_file(std::string_view text) {
  // Exactly 65536 bytes still pass; one more is refused.
  if (text.size() > kMaxKeyFileBytes)
    return std::unexpected(SealError::unreadable("the key file is larger than 64 KiB"));
  auto read = records::read_json_text<WrappedKey>(text, records::RepeatedKeys::refused);
  if (!read)
    return std::unexpected(SealError::unreadable(read.error().message));
  return std::move(*read);
}

} // namespace tessalytack::archive
