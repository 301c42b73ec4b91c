/*
 * Encrypts a file to an X25519 public key and decrypts it again, chunk by chunk, so that the file
 * is never held whole in memory. Sealing agrees on a secret between a fresh ephemeral key and the
 * recipient's, uses it to wrap a random payload secret in the header, and derives the chunk key
 * from that payload secret and the complete header. Opening follows the same steps from the header
 * with the private key. Both sides share the offsets, labels and nonce layout below, and both
 * finish the output only after the last chunk.
 */
#include "archive/sealed_archive.hpp"

#include "archive/crypto.hpp"
#include "archive/input_file.hpp"
#include "archive/known_answer_seams.hpp"
#include "archive/working_name.hpp"
#include "base/files.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace tessalytack::archive {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 4> kMagic{'T', 'V', 'A', '1'};
constexpr std::uint8_t kVersion = 1;
// The header holds the magic at 0, the version at 4, 8 bytes of key id at 5, the 32-byte ephemeral
// public key at 13, the wrapped payload secret with its tag (32 + 16) at 45 and the nonce prefix
// at 93, which ends at 93 + 19 = 112.
constexpr std::size_t kKeyIdAt = 5;
constexpr std::size_t kEphemeralAt = 13;
constexpr std::size_t kWrappedAt = 45;
constexpr std::size_t kPrefixAt = 93;
constexpr std::size_t kPrefixBytes = 19;
constexpr std::size_t kStoredChunkBytes = kPlainChunkBytes + kAeadTagBytes;
// The labels enter the key derivation byte for byte; altering either one makes existing archives
// fail to open.
constexpr std::string_view kFileKeyLabel = "tessalytack-tva-v01-file-key";
constexpr std::string_view kPayloadLabel = "tessalytack-tva-v01-payload";
static_assert(kFileKeyLabel.size() == 28 && kPayloadLabel.size() == 27);

using Header = std::array<std::uint8_t, kSealedHeaderBytes>;

Bytes label(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

SecretBytes<32> derive_archive_key(Bytes key_material, Bytes salt, std::string_view info) {
  SecretBytes<32> key;
  // A refusal ends the process, so callers either get a key or do not return.
  if (!hkdf_sha256(key_material, salt, label(info), key.span())) {
    std::fputs("HKDF-SHA256 is available\n", stderr);
    std::abort();
  }
  return key;
}

// Salt: the ephemeral public key, then the recipient's.
SecretBytes<32> file_key(const SecretBytes<32>& shared, std::span<const std::uint8_t, 32> ephemeral,
                         std::span<const std::uint8_t, 32> recipient) {
  // Both public keys shape the wrapping key, so sealing and opening must place them in the same
  // halves.
  std::array<std::uint8_t, 64> salt{};
  std::ranges::copy(ephemeral, salt.begin());
  std::ranges::copy(recipient, salt.begin() + 32);
  return derive_archive_key(shared.span(), salt, kFileKeyLabel);
}

std::array<std::uint8_t, kAeadNonceBytes> chunk_nonce(std::span<const std::uint8_t> prefix, std::uint32_t counter,
                                                      bool last) {
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  std::ranges::copy(prefix, nonce.begin());
  // The counter is big-endian: chunk 258 puts 0, 0, 1, 2 in bytes 19 to 22. It keeps nonces
  // distinct under one payload key and makes chunks that were swapped or repeated fail their tag.
  nonce[19] = static_cast<std::uint8_t>(counter >> 24);
  nonce[20] = static_cast<std::uint8_t>(counter >> 16);
  nonce[21] = static_cast<std::uint8_t>(counter >> 8);
  nonce[22] = static_cast<std::uint8_t>(counter);
  // Marks the final chunk. After a cut at a chunk boundary, a middle chunk sealed with 0 here is
  // opened with 1, and its tag fails.
  nonce[23] = last ? 1 : 0;
  return nonce;
}

// The result points into the header, which must outlive it, and `at` + 32 must not pass the
// header's end.
std::span<const std::uint8_t, 32> key_at(const Header& header, std::size_t at) {
  return std::span<const std::uint8_t, 32>(header.data() + at, 32);
}

// Owner-only, under ".<name>.<32 hexadecimal digits>.tmp" beside the destination.
files::ReplaceOptions private_output(const fs::path& destination) {
  return files::ReplaceOptions{.mode = files::kOwnerOnly,
                               .temporary = destination.parent_path() / ("." + destination.filename().string() + "." +
                                                                         working_name_uuid() + ".tmp")};
}

std::unexpected<SealError> io_failure(IoError error) { return std::unexpected(SealError::from_io(std::move(error))); }

// Carries a value over unchanged and wraps an IoError as the Io kind, so that TRY can be used in
// functions that fail with SealError.
template <class T> std::expected<T, SealError> as_seal(std::expected<T, IoError>&& result) {
  if (!result)
    return io_failure(std::move(result).error());
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

std::expected<void, SealError> write(files::Replacement& out, Bytes bytes) {
  if (auto written = out.write({reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !written)
    return io_failure(std::move(written).error());
  return {};
}

// Reads the chunks after the header and writes each plain chunk as soon as its tag checks.
std::expected<void, SealError> open_sealed_payload(InputFile& in, const SecretBytes<32>& payload_key,
                                                   std::span<const std::uint8_t> prefix, files::Replacement& out) {
  // Each chunk is opened in place (libsodium checks the tag before it decrypts).
  std::vector<std::uint8_t> current(kStoredChunkBytes);
  std::vector<std::uint8_t> next(kStoredChunkBytes);
  std::size_t length = TRY(as_seal(in.read_to_fill(std::span(current))));
  // Even an empty source is sealed as one chunk, which is a bare tag, so fewer bytes than that
  // cannot be a payload.
  if (length < kAeadTagBytes)
    return std::unexpected(SealError::of(SealErrorKind::Damaged));
  for (std::uint32_t counter = 0;; ++counter) {
    // A short chunk must be the last. A full one is the last only if the read ahead finds nothing,
    // and this has to be known before opening because the flag is part of the nonce.
    bool last = length < kStoredChunkBytes;
    std::size_t next_length = 0;
    if (!last) {
      next_length = TRY(as_seal(in.read_to_fill(std::span(next))));
      last = next_length == 0;
      // An empty chunk or a fragment shorter than a tag after a full one was never written by
      // a sealer: a cut or an append.
      if (!last && next_length <= kAeadTagBytes)
        return std::unexpected(SealError::of(SealErrorKind::Damaged));
    }
    // Another chunk would wrap the counter to 0; the sealer stops at the same limit.
    if (!last && counter == std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(SealError::of(SealErrorKind::Damaged));
    const auto nonce = chunk_nonce(prefix, counter, last);
    if (!aead_open(payload_key.span(), nonce, std::span(current).first(length), {}, current.data()))
      return std::unexpected(SealError::of(SealErrorKind::Damaged));
    TRY(write(out, std::span(current).first(length - kAeadTagBytes)));
    if (last)
      break;
    // The chunk read ahead becomes the current one, and the used buffer takes the next read.
    std::swap(current, next);
    length = next_length;
  }
  wipe(current.data(), current.size());
  wipe(next.data(), next.size());
  return {};
}

// The magic decides first, then the version byte, then whether the header is whole.
std::expected<Header, SealError> read_header(InputFile& in) {
  Header header{};
  const std::size_t length = TRY(as_seal(in.read_to_fill(std::span(header))));
  // The length is tested as well because the array starts zeroed and a short read leaves its rest
  // that way.
  if (length < 4 || !std::equal(kMagic.begin(), kMagic.end(), header.begin()))
    return std::unexpected(SealError::of(SealErrorKind::NotAnArchive));
  // The magic is there but no version byte, so there is no version to report.
  if (length == 4)
    return std::unexpected(SealError::of(SealErrorKind::Damaged));
  if (header[4] != kVersion)
    return std::unexpected(SealError::unsupported(header[4]));
  if (length < kSealedHeaderBytes)
    return std::unexpected(SealError::of(SealErrorKind::Damaged));
  return header;
}

} // namespace

std::uint64_t sealed_size(std::uint64_t plain_bytes) {
  // Rounds up to whole chunks, with one for an empty file: exactly two chunks' worth of bytes
  // counts 2, one byte more counts 3. Each chunk adds its 16-byte tag.
  const std::uint64_t chunks = plain_bytes == 0 ? 1 : (plain_bytes + kPlainChunkBytes - 1) / kPlainChunkBytes;
  return kSealedHeaderBytes + plain_bytes + kAeadTagBytes * chunks;
}

std::expected<void, SealError> seal_archive(const fs::path& source, const ArchivePublicKey& recipient,
                                            const fs::path& destination) {
  return seal_archive_with(source, recipient, destination, system_random());
}

std::expected<void, SealError> seal_archive_with(const fs::path& source, const ArchivePublicKey& recipient,
                                                 const fs::path& destination, RandomSource& random) {
  SecretBytes<32> ephemeral_private;
  SecretBytes<32> payload_secret;
  std::array<std::uint8_t, kPrefixBytes> prefix{};
  // The order of the three draws is fixed: with a source that replays set bytes, another order
  // would give a different archive.
  random.fill(ephemeral_private.span());
  random.fill(payload_secret.span());
  random.fill(prefix);

  const std::array<std::uint8_t, 32> ephemeral_public = x25519_public(ephemeral_private.span());
  const std::optional<SecretBytes<32>> shared = x25519_shared(ephemeral_private.span(), recipient.public_key);
  // Checked before the destination is touched, so an unusable recipient key leaves no output
  // behind.
  if (!shared)
    return std::unexpected(SealError::unreadable("the public key is not a valid X25519 key"));

  Header header{};
  std::ranges::copy(kMagic, header.begin());
  header[4] = kVersion;
  const std::array<std::uint8_t, 32> recipient_digest = sha256(recipient.public_key);
  // The key id is the first 8 bytes of the SHA-256 of the recipient's public key; opening
  // recomputes it to find out whether the key fits.
  std::copy_n(recipient_digest.begin(), 8, header.begin() + kKeyIdAt);
  std::ranges::copy(ephemeral_public, header.begin() + kEphemeralAt);
  {
    const SecretBytes<32> wrapping = file_key(*shared, ephemeral_public, recipient.public_key);
    // The fixed nonce is used once per key, because the wrapping key comes from an ephemeral key
    // drawn for this archive. The 45 header bytes before the wrapped secret are authenticated
    // along with it.
    aead_seal(wrapping.span(), std::array<std::uint8_t, kAeadNonceBytes>{}, payload_secret.span(),
              std::span(header).first(kWrappedAt), header.data() + kWrappedAt);
  }
  // The prefix must be in place before the next derivation, which takes the whole header as salt.
  // That also covers the prefix, which the wrapping does not authenticate: a changed prefix gives
  // another payload key.
  std::ranges::copy(prefix, header.begin() + kPrefixAt);
  const SecretBytes<32> payload_key = derive_archive_key(payload_secret.span(), header, kPayloadLabel);

  InputFile in = TRY(as_seal(InputFile::open(source)));
  files::Replacement out = TRY(as_seal(files::Replacement::create(destination, private_output(destination))));
  TRY(write(out, header));

  // Each chunk is sealed in place: the buffers have room for its tag.
  std::vector<std::uint8_t> current(kStoredChunkBytes);
  std::vector<std::uint8_t> next(kStoredChunkBytes);
  // Only the plain part is filled, which leaves 16 bytes at the end for the tag.
  std::size_t length = TRY(as_seal(in.read_to_fill(std::span(current).first(kPlainChunkBytes))));
  for (std::uint32_t counter = 0;;) {
    bool last = length < kPlainChunkBytes;
    std::size_t next_length = 0;
    if (!last) {
      // A full chunk is the last only when nothing follows it, so that a file of whole chunks
      // does not end in an empty one.
      next_length = TRY(as_seal(in.read_to_fill(std::span(next).first(kPlainChunkBytes))));
      last = next_length == 0;
    }
    const auto nonce = chunk_nonce(prefix, counter, last);
    aead_seal(payload_key.span(), nonce, std::span(current).first(length), {}, current.data());
    TRY(write(out, std::span(current).first(length + kAeadTagBytes)));
    if (last)
      break;
    // The chunk with the highest counter may be the last one, but none may follow it, since a
    // wrapped counter would repeat a nonce.
    if (counter == std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(SealError::of(SealErrorKind::TooLarge));
    ++counter;
    std::swap(current, next);
    length = next_length;
  }
  wipe(current.data(), current.size());
  wipe(next.data(), next.size());
  if (auto finished = out.finish(); !finished)
    return io_failure(std::move(finished).error());
  return {};
}

std::expected<void, SealError> open_sealed_archive(const fs::path& archive, const ArchiveSecretKey& key,
                                                   const fs::path& destination) {
  InputFile in = TRY(as_seal(InputFile::open(archive)));
  const Header header = TRY(read_header(in));

  // The key id is compared before any cryptography, so the caller learns which key file it needs.
  const std::array<std::uint8_t, 32> key_digest = sha256(key.public_key);
  // This compares the id computed from the public key, while the error reports the id stored with
  // the key.
  if (!std::equal(key_digest.begin(), key_digest.begin() + 8, header.begin() + kKeyIdAt))
    return std::unexpected(SealError::other_key(lower_hex(std::span(header).subspan(kKeyIdAt, 8)), key.id));

  const std::optional<SecretBytes<32>> shared = x25519_shared(key.private_key.span(), key_at(header, kEphemeralAt));
  if (!shared)
    return std::unexpected(SealError::of(SealErrorKind::Damaged));
  SecretBytes<32> payload_secret;
  {
    const SecretBytes<32> wrapping = file_key(*shared, key_at(header, kEphemeralAt), key.public_key);
    // Fails when the wrapped secret or one of the 45 bytes before it was altered, or when the
    // private key does not belong to the public key.
    if (!aead_open(wrapping.span(), std::array<std::uint8_t, kAeadNonceBytes>{},
                   std::span(header).subspan(kWrappedAt, 32 + kAeadTagBytes), std::span(header).first(kWrappedAt),
                   payload_secret.data()))
      return std::unexpected(SealError::of(SealErrorKind::Damaged));
  }
  // The salt is the header as read, so a change anywhere in it gives a different key and the first
  // chunk fails its tag.
  const SecretBytes<32> payload_key = derive_archive_key(payload_secret.span(), header, kPayloadLabel);

  files::Replacement out = TRY(as_seal(files::Replacement::create(destination, private_output(destination))));
  // Plain chunks are written before the end of the archive has been seen, so finish must wait for
  // success here: a missing tail shows only at the last chunk.
  TRY(open_sealed_payload(in, payload_key, std::span(header).subspan(kPrefixAt, kPrefixBytes), out));
  if (auto finished = out.finish(); !finished)
    return io_failure(std::move(finished).error());
  return {};
}

// Needs no key. The id is read as it stands in the header and nothing authenticates it here; it
// serves to pick a key file, and opening does the real check.
std::expected<std::string, SealError> read_sealed_key_id(const fs::path& archive) {
  InputFile in = TRY(as_seal(InputFile::open(archive)));
  const Header header = TRY(read_header(in));
  return lower_hex(std::span(header).subspan(kKeyIdAt, 8));
}

} // namespace tessalytack::archive
