// The reading list's own writes: the progress the reader view reports (which may mark a bookmark
// read), the mark-at-end setting, the keep-days setting and the chore that takes bookmarks read
// long enough ago out of Reading. None of them makes an undo entry.
// Blocking pool or the lifecycle worker, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace tessalytack::library {

inline constexpr std::int64_t kDefaultReadingKeepDays = 7;

// On unless the stored text is exactly "false"; a missing key or a failed read counts as on.
[[nodiscard]] bool read_reading_mark_at_end(db::Connection& connection);
[[nodiscard]] std::expected<void, db::DbError> write_reading_mark_at_end(db::Connection& connection, bool enabled);

// The stored whole number of days, at least 0; 7 for anything missing, malformed or negative.
[[nodiscard]] std::int64_t read_reading_keep_days(db::Connection& connection);

// Stores the progress clamped to 0..1 on a bookmark outside the trash, marking it read at 1 when
// mark-at-end is on; writes only when something changes. Answers the bookmark as it now is.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> set_reading_progress_row(db::Connection& connection,
                                                                                     std::int64_t id, double progress);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading.
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
set_reading_progress_row(db::Connection& connection, std::int64_t id, double progress, std::string_view now);

// Takes out of Reading the live bookmarks read at or before now minus the keep days, in one
// transaction; answers their ids. They keep their read mark and progress.
[[nodiscard]] std::expected<std::vector<std::int64_t>, db::DbError> tidy_reading(db::Connection& connection,
                                                                                 values::UtcTime now);

} // namespace tessalytack::library
