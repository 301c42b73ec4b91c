// Brings the offline-copy rows and their folders back into agreement: a restore brings rows whose
// folders belong to another library, a save cut short leaves folders without rows, and temporary
// folders can be left behind. Blocking; the restores sweep in one go as the holder of the
// connection lock, the lifecycle worker in steps that take the lock only for the short ones.
#pragma once

#include "db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::offline {

// Deletes the rows whose folder has no "article.html" or whose "article.json" names another
// address, then the folders under the offline root that no kept row owns, and ".partial-" and
// ".old-" folders untouched for more than a day before `now`. Plain files are never removed and
// file system failures are ignored. Answers the number of rows deleted; 0 without touching
// anything for a library that has no file.
[[nodiscard]] std::expected<std::int64_t, db::DbError> sweep_offline_copies(db::Connection& connection,
                                                                            std::chrono::system_clock::time_point now);

// The same sweep in three steps, so that the library lock is held only for the first and the
// last, which are short: the first reads the rows, the second (without the lock) looks at every
// copy folder, the last deletes what is still to delete after looking at it again.
struct OfflineSweepStart {
  struct Row {
    std::int64_t id = 0;
    std::string url;
  };
  std::filesystem::path root;
  std::chrono::system_clock::time_point now;
  std::vector<Row> rows;
};
struct OfflineSweepFindings {
  std::filesystem::path root;
  std::chrono::system_clock::time_point now;
  // The rows whose copy is unusable, as they were read.
  std::vector<OfflineSweepStart::Row> stale;
  // The names of the folders in the root to remove.
  std::vector<std::string> folders;
};

// Under the lock. None for a library that has no file: there is nothing to sweep.
[[nodiscard]] std::expected<std::optional<OfflineSweepStart>, db::DbError>
begin_offline_sweep(db::Connection& connection, std::chrono::system_clock::time_point now);

// Without the lock: reads the copy folders and lists the root, and changes nothing.
[[nodiscard]] OfflineSweepFindings examine_offline_copies(const OfflineSweepStart& start);

// Under the lock: deletes the stale rows that are still the same and still stale, then removes the
// folders that no row owns now and the temporary folders that are still old. Answers the number
// of rows deleted.
[[nodiscard]] std::expected<std::int64_t, db::DbError> finish_offline_sweep(db::Connection& connection,
                                                                            const OfflineSweepFindings& found);

} // namespace tessalytack::offline
