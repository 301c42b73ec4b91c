// Bringing a read bookmark file into the library in one transaction: new addresses become
// bookmarks in the collections their folders lead to, addresses already saved or in the trash
// are only counted. The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "transfer/bookmark_file.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace tessalytack::transfer {

// At most this many skipped entries are listed in the report; all of them are counted.
inline constexpr std::size_t kListedSkips = 200;

struct BookmarkImportReport {
  std::uint32_t added = 0;
  std::uint32_t existing = 0;
  std::uint32_t in_trash = 0;
  std::uint32_t not_web = 0;
  std::uint32_t invalid = 0;
  std::uint32_t repeated = 0;
  // The first kListedSkips skipped entries, in document order.
  std::vector<SkippedAddress> skipped{};
  // Each collection made, as the names from its top-level ancestor down joined by "/".
  std::vector<std::string> collections{};
  // Tags the import made.
  std::uint32_t tags = 0;
  // The added bookmarks in document order.
  std::vector<std::int64_t> ids{};
};

// A read file's skipped entries counted by reason, the first kListedSkips of them listed.
struct SkipCounts {
  std::uint32_t not_web = 0;
  std::uint32_t invalid = 0;
  std::uint32_t repeated = 0;
  std::vector<SkippedAddress> listed{};
};

[[nodiscard]] SkipCounts count_skips(const BookmarkFile& file);

// What a preview shows of a read file before it is imported.
struct BookmarkFileSummary {
  std::uint32_t links = 0;
  // Distinct non-empty collection paths among the links.
  std::uint32_t folders = 0;
  SkipCounts skips{};
};

[[nodiscard]] BookmarkFileSummary summarise_bookmark_file(const BookmarkFile& file);

// Called with the links examined so far and the file's link count, after every 100th link and
// the last, from inside the transaction.
using ImportProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;

// `now` is the import's time: the creation time of links without one, the update time of every
// new bookmark, and its triage time unless `to_inbox`. Any failure rolls everything back.
[[nodiscard]] std::expected<BookmarkImportReport, db::DbError> import_links(db::Connection& connection,
                                                                            const BookmarkFile& file, bool to_inbox,
                                                                            values::UtcTime now,
                                                                            const ImportProgress& progress);

} // namespace tessalytack::transfer
