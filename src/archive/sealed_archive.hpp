// The sealed archive (".tva"): a 112-byte header that wraps a random payload key to the
// recipient's X25519 key, then the file in 64 KiB XChaCha20-Poly1305 chunks (STREAM: nonce
// prefix, 32-bit counter, last-chunk flag). Streams in bounded memory. Blocking; any thread.
#pragma once

#include "archive/archive_key.hpp"
#include "archive/seal_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tessalytack::archive {

inline constexpr std::size_t kSealedHeaderBytes = 112;
inline constexpr std::size_t kPlainChunkBytes = 65536;

// The size a file of `plain_bytes` seals to.
[[nodiscard]] std::uint64_t sealed_size(std::uint64_t plain_bytes);

// The destination appears only complete and synced (mode 0600); after a failure it is as it was
// and no temporary file is left.
[[nodiscard]] std::expected<void, SealError> seal_archive(const std::filesystem::path& source,
                                                          const ArchivePublicKey& recipient,
                                                          const std::filesystem::path& destination);
// Writes the plain file to the destination the same way.
[[nodiscard]] std::expected<void, SealError> open_sealed_archive(const std::filesystem::path& archive,
                                                                 const ArchiveSecretKey& key,
                                                                 const std::filesystem::path& destination);

// The key id the archive is sealed to, so that the caller can fetch the right key file.
[[nodiscard]] std::expected<std::string, SealError> read_sealed_key_id(const std::filesystem::path& archive);

} // namespace tessalytack::archive
