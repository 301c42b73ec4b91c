// Brings the offline-copy rows and their folders back into agreement: a restore brings rows whose
// folders belong to another library, a save cut short leaves folders without rows, and temporary
// folders can be left behind. Blocking; the holder of the connection lock (the lifecycle worker
// and the restores).
#pragma once

#include "db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>

namespace tessalytack::web {

// Deletes the rows whose folder has no "article.html" or whose "article.json" names another
// address, then the folders under the offline root that no kept row owns, and ".partial-" and
// ".old-" folders untouched for more than a day before `now`. Plain files are never removed and
// file system failures are ignored. Answers the number of rows deleted; 0 without touching
// anything for a library that has no file.
[[nodiscard]] std::expected<std::int64_t, db::DbError>
sweep_offline_copies(db::Connection& connection,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

} // namespace tessalytack::web
