// Making the library archive: consistent snapshots of the library and the feed cache, the
// offline copies read in place, a manifest of every file's size and SHA-256 first, written as
// one ZIP that appears under its name only when complete and synced. Blocking: a blocking
// thread or the blocking pool, never an event loop.
#pragma once

#include "archive/manifest.hpp"
#include "archive/pack_error.hpp"
#include "archive/zip_writer.hpp"
#include "base/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace tessalytack::archive {

// Seams for tests: what happens between the manifest pass and the copying pass.
struct WriteArchiveHooks {
  std::function<void()> between_passes{};
};

// The folder of the library file is the library folder. Replaces a file at the destination; on
// failure the destination is as it was and no working file is left. The manifest's time and the
// age of left-over snapshots are the clock's.
[[nodiscard]] std::expected<Manifest, PackError> write_archive(const std::filesystem::path& library_file,
                                                               const Computer& computer,
                                                               const std::filesystem::path& destination,
                                                               const Clock& clock, const WriteArchiveHooks& hooks = {});

// Names below "offline" that are never archived: SQLite's and our own working files.
[[nodiscard]] bool is_left_out_of_archive(std::string_view entry_name);

// Stored for media that are compressed already, deflated otherwise; ZIP64 from 4 GiB - 1 on.
[[nodiscard]] ZipEntryOptions entry_options(std::string_view name, std::uint64_t size);

// Removes the snapshot folders that killed runs left in the folder, once older than a day: each
// is a whole copy of the library.
void sweep_stale_snapshots(const std::filesystem::path& folder, UtcClockTime now);

} // namespace tessalytack::archive
