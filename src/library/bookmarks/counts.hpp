// What the sidebar and the tag and site lists show of the library as a whole: the view counts,
// the sites of the live bookmarks, the tags in use and the favourite test of a selection.
// Read-only. Blocking pool only, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tessalytack::library {

// The library-wide counts of one statement; duplicates, links, reading and offline stay 0.
[[nodiscard]] std::expected<records::Counts, db::DbError> library_counts(db::Connection& connection);

// Every count of the sidebar, read one part after another (not as one snapshot); the first failing
// part fails the whole answer.
[[nodiscard]] std::expected<records::Counts, db::DbError> sidebar_counts(db::Connection& connection);

// Live bookmarks whose present address was last found gone or moved; a bookmark that took its
// moved check's target is no longer counted.
[[nodiscard]] std::expected<std::int64_t, db::DbError> count_link_problems(db::Connection& connection);

// Live bookmarks per stored domain, the largest first (equal counts in no fixed order).
[[nodiscard]] std::expected<std::vector<records::DomainCount>, db::DbError> domain_counts(db::Connection& connection);

// Tags with their number of live bookmarks, most used first, equal counts by name in byte order;
// tags used only in the trash are left out.
[[nodiscard]] std::expected<std::vector<records::TagCount>, db::DbError> tags_with_counts(db::Connection& connection);

// True when at least one id names a live bookmark and every listed live bookmark is a favourite.
[[nodiscard]] std::expected<bool, db::DbError> all_favorite_check(db::Connection& connection,
                                                                  std::span<const std::int64_t> ids);

} // namespace tessalytack::library
