// Which automatic copies of the library stay: the newest copy of each of the last seven days that
// have one, then the newest of each of four earlier ISO weeks. Decided from the names alone, so
// copying or touching a file never changes what is kept. Any thread; no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::transfer {

inline constexpr std::string_view kAutomaticCopyPrefix = "tessalytack.auto-";
// A copy made by hand ("Back up now"): dated like an automatic one, outside the calendar rule.
inline constexpr std::string_view kManualCopyPrefix = "tessalytack.manual-";
inline constexpr std::string_view kCopySuffix = ".db";

struct DatedCopy {
  std::filesystem::path path;
  // Read from the name, UTC.
  std::chrono::sys_seconds time;
};

// "YYYYMMDD-HHMMSS" read as a time of the calendar without zone; none for any other text or a
// day that does not exist.
[[nodiscard]] std::optional<std::chrono::sys_seconds> name_stamp_time(std::string_view stamp);

// The time in a name "tessalytack.auto-YYYYMMDD-HHMMSS.db"; none for any other name, a time
// that is not a real date, or text that is not exactly that shape.
[[nodiscard]] std::optional<std::chrono::sys_seconds> automatic_copy_time(std::string_view file_name);

// The time in a name "tessalytack.manual-YYYYMMDD-HHMMSS.db", or with "-N" after the time when
// that second already had a copy; none for any other name.
[[nodiscard]] std::optional<std::chrono::sys_seconds> manual_copy_time(std::string_view file_name);

// The time in the name of an automatic or a hand-made copy; none for any other name.
[[nodiscard]] std::optional<std::chrono::sys_seconds> dated_copy_time(std::string_view file_name);

// The copies of the folder that `time_of` dates by their names, in the order the folder lists
// them; nothing when the folder cannot be read.
[[nodiscard]] std::vector<DatedCopy>
list_copies_dated_by(const std::filesystem::path& folder,
                     std::optional<std::chrono::sys_seconds> (*time_of)(std::string_view file_name));

// The automatic copies of the folder, as list_copies_dated_by lists them.
[[nodiscard]] std::vector<DatedCopy> list_dated_copies(const std::filesystem::path& folder);

// For each copy, whether the rule keeps it. At most 7 daily and 4 weekly copies are kept.
[[nodiscard]] std::vector<bool> copies_to_keep(std::span<const DatedCopy> copies);

// Removes the automatic copies of the folder that the rule does not keep. Failures are ignored:
// a file left behind goes at a later run.
void prune_backup_files(const std::filesystem::path& folder);

// The same in a backup folder, among only the automatic copies named `new_name` or one of
// `own_names` (the copies this computer wrote there): copies another computer wrote into a
// shared folder are never touched.
void prune_folder_copies(const std::filesystem::path& folder, std::string_view new_name,
                         std::span<const std::string> own_names);

} // namespace tessalytack::transfer
