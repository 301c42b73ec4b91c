// Repairing tag names that break the stored form (written before the rule, imported or synced
// in): each is renamed to its stored form, merged into the tag that has or gets that name, or
// removed when nothing of it remains; every repair is logged as an activity entry in the
// settings. Runs inside the caller's transaction or savepoint, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/activity.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library {

// The log keeps this many entries, those with the greatest keys.
inline constexpr std::int64_t kActivityLogLimit = 1000;
// An entry lists at most this many bookmark uids.
inline constexpr std::int64_t kListedBookmarkUids = 200;

// Answers the number of entries written; 0 (and nothing written) when every name is in form.
[[nodiscard]] std::expected<std::uint64_t, db::DbError> clean_tag_names(db::Connection& connection);

struct TagBookmarkUids {
  std::vector<std::string> listed;
  std::uint64_t more = 0;
};

// The uids of the first bookmarks by id that carry the tag (trashed ones too) and how many more.
[[nodiscard]] std::expected<TagBookmarkUids, db::DbError> collect_tag_bookmark_uids(db::Connection& connection,
                                                                                    std::int64_t tag_id);

// Stores the entries (numbered in list order within their run) and trims the log, also for none.
[[nodiscard]] std::expected<void, db::DbError> log_tag_cleanup(db::Connection& connection,
                                                               std::span<const records::ActivityEntry> entries);

} // namespace tessalytack::library
