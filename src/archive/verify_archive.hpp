// Checking a plain library archive against its own manifest while unpacking it into a new,
// empty folder: every file with its listed size and SHA-256, under names that cannot leave the
// folder, nothing unlisted and nothing missing. On failure everything the call wrote is removed.
// Blocking: the blocking pool.
#pragma once

#include "archive/manifest.hpp"
#include "archive/pack_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tessalytack::archive {

// The manifest entry may declare at most this much.
inline constexpr std::uint64_t kMaxManifestBytes = 64u << 20;
// An archive of more entries is refused before anything is written.
inline constexpr std::size_t kMaxArchiveEntries = 100'000;

// The target may be missing or an empty folder; anything in it refuses the call. The total the
// manifest declares must fit in the free space of the target's file system.
[[nodiscard]] std::expected<Manifest, PackError> verify_archive_contents(const std::filesystem::path& archive,
                                                                         const std::filesystem::path& target);

// The relative path of a name that stays inside the folder: not empty, no backslash or NUL, not
// absolute, and made of parts that are neither empty, "." nor "..", nor hold a ":". None else.
[[nodiscard]] std::optional<std::filesystem::path> safe_archive_path(std::string_view name);

} // namespace tessalytack::archive
