// The forms of the calls that draw random bytes with the source handed in, for known-answer
// tests only: program code calls the forms without a source, which draw from the system's.
// Any thread.
#pragma once

#include "archive/archive_key.hpp"
#include "archive/random_source.hpp"
#include "archive/seal_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

namespace tessalytack::archive {

[[nodiscard]] ArchiveKeyPair new_archive_key_pair_with(RandomSource& random);
[[nodiscard]] WrappedKey wrap_private_key_with(const ArchiveSecretKey& secret, const ArchivePublicKey& public_key,
                                               std::span<const std::uint8_t> passphrase, RandomSource& random);
[[nodiscard]] std::expected<void, SealError> seal_archive_with(const std::filesystem::path& source,
                                                               const ArchivePublicKey& recipient,
                                                               const std::filesystem::path& destination,
                                                               RandomSource& random);

} // namespace tessalytack::archive
