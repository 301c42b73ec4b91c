// The copies in the library's backups folder: their names and kinds, the listing the page shows,
// the totals, the names a restore keeps the replaced library under and how many of those stay.
// The folder is read afresh on every call; nothing is kept. Blocking file work; any thread.
#pragma once

#include "records/backup_records.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::transfer {

inline constexpr std::string_view kCopyPrefix = "tessalytack.";
inline constexpr std::string_view kBeforeRestorePrefix = "tessalytack.before-restore-";
inline constexpr std::string_view kBeforeUpdatePrefix = "tessalytack.before-v";

// From the name alone: the automatic, hand-made, before-restore and before-update prefixes, else
// other.
[[nodiscard]] records::BackupKind backup_kind(std::string_view file_name);

// A name of the folder that no file has yet: "tessalytack.before-restore-" and the UTC time to
// the millisecond ("%Y%m%d-%H%M%S" + three digits + "Z") + ".db"; waits a millisecond while the
// name is taken.
[[nodiscard]] std::filesystem::path backup_copy_name(const std::filesystem::path& backups_folder);

// The time in a before-restore copy's name: UTC to the millisecond, or an older name's
// "%Y%m%d-%H%M%S" in local time. None for any other name.
[[nodiscard]] std::optional<std::chrono::sys_time<std::chrono::milliseconds>>
before_restore_time(std::string_view file_name);

// Keeps the two newest before-restore copies (with their "-wal") and removes the others; a name
// without a readable time counts as the oldest. Failures are ignored.
void prune_old_copies(const std::filesystem::path& backups_folder);

// One copy described from its name and metadata, `bookmarks` left absent; none when the name is
// not UTF-8 or the metadata or modification time cannot be read.
[[nodiscard]] std::optional<records::BackupEntry> parse_backup_file_name(const std::filesystem::path& path);

// The live bookmarks of a copy, read through a bare read-only connection; none on any failure.
[[nodiscard]] std::optional<std::uint32_t> count_copy_bookmarks(const std::filesystem::path& path);

// Every "tessalytack.*.db" of the folder, newest first (equal times in the folder's order); an
// unreadable folder gives an empty list.
[[nodiscard]] std::vector<records::BackupEntry> list_backup_files(const std::filesystem::path& backups_folder);

// The path of a copy the page names: only a bare "tessalytack.*.db" name of an existing regular
// file in the folder.
[[nodiscard]] std::optional<std::filesystem::path> backup_file_path(const std::filesystem::path& backups_folder,
                                                                    std::string_view file_name);

// The folder beside the library and the totals of its backups folder.
[[nodiscard]] records::DataSummary data_summary(const std::filesystem::path& library_file,
                                                const std::filesystem::path& backups_folder);

} // namespace tessalytack::transfer
