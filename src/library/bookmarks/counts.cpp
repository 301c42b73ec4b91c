#include "library/bookmarks/counts.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/duplicates/duplicates.hpp"
#include "values/id_text.hpp"

namespace tessalytack::library {
namespace {

// One statement for the six view counts, the newest inbox time and the feed count, so the sidebar
// pays for one pass of the planner rather than seven. The live total is every row less the
// trash, two counts SQLite answers from a b-tree's size and the small trash index. No index
// holds the source of a triaged bookmark, so the feed count reads the table once from end to
// end, testing the source first so that few rows have their deletion read; left to choose, the
// planner walks an index and looks each row up instead, at four times the cost.
constexpr std::string_view kLibraryCounts =
    "SELECT (SELECT count(*) FROM bookmarks) - (SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND is_favorite = 1), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
    "(SELECT max(created_at) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL AND triaged_at IS NULL AND source IN ('import', "
    "'list')), "
    "(SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL), "
    "(SELECT count(*) FROM bookmarks NOT INDEXED WHERE source = 'feed' AND deleted_at IS NULL)";

// A check counts while it concerns the current address and reports it gone or moved; once the
// bookmark has taken a moved check's target, the check is about an old address and counts as
// ok. CROSS JOIN starts from the checks, one bookmark lookup each, rather than from every
// bookmark.
constexpr std::string_view kLinkProblems =
    "SELECT count(*) FROM link_checks l CROSS JOIN bookmarks b ON b.id = l.bookmark_id "
    "WHERE l.outcome IN ('gone', 'moved') AND l.url = b.url AND b.deleted_at IS NULL";

constexpr std::string_view kOfflineCopies = "SELECT count(*) FROM offline_copies o CROSS JOIN bookmarks b "
                                            "ON b.id = o.bookmark_id WHERE b.deleted_at IS NULL";

constexpr std::string_view kReading = "SELECT count(*), COALESCE(sum(read_at IS NULL), 0) FROM bookmarks "
                                      "WHERE reading_at IS NOT NULL AND deleted_at IS NULL";

constexpr std::string_view kDomainCounts = "SELECT domain, COUNT(id) as count FROM bookmarks "
                                           "WHERE deleted_at IS NULL GROUP BY domain ORDER BY count DESC";

constexpr std::string_view kTagsWithCounts =
    "SELECT t.id, t.name, l.n - COALESCE(d.n, 0) AS count\n"
    "FROM tags t\n"
    "JOIN (SELECT tag_id, count(*) AS n FROM bookmark_tags GROUP BY tag_id) l ON l.tag_id = t.id\n"
    "-- CROSS JOIN keeps the trash outside: SQLite would start from every link.\n"
    "LEFT JOIN (SELECT bt.tag_id, count(*) AS n FROM bookmarks b "
    "CROSS JOIN bookmark_tags bt ON bt.bookmark_id = b.id "
    "WHERE b.deleted_at IS NOT NULL GROUP BY bt.tag_id) d ON d.tag_id = t.id\n"
    "WHERE count > 0\n"
    "ORDER BY count DESC, t.name ASC";

constexpr std::string_view kAllFavorite = "SELECT COALESCE(SUM(NOT is_favorite), 1) = 0 FROM bookmarks "
                                          "WHERE id IN (SELECT value FROM json_each(?1)) AND deleted_at IS NULL";

} // namespace

std::expected<records::Counts, db::DbError> library_counts(db::Connection& connection) {
  return db::query_row(connection, kLibraryCounts,
                       [](const db::Row& row) -> std::expected<records::Counts, db::DbError> {
                         records::Counts counts;
                         counts.total = TRY(row.get<std::int64_t>(0));
                         counts.favorites = TRY(row.get<std::int64_t>(1));
                         counts.inbox = TRY(row.get<std::int64_t>(2));
                         counts.inbox_newest = TRY(row.get<std::optional<std::string>>(3));
                         counts.inbox_imported = TRY(row.get<std::int64_t>(4));
                         counts.trash = TRY(row.get<std::int64_t>(5));
                         counts.feed = TRY(row.get<std::int64_t>(6));
                         return counts;
                       });
}

std::expected<std::int64_t, db::DbError> count_link_problems(db::Connection& connection) {
  return db::query_value<std::int64_t>(connection, kLinkProblems);
}

std::expected<records::Counts, db::DbError> sidebar_counts(db::Connection& connection) {
  records::Counts counts = TRY(library_counts(connection));
  counts.duplicates = TRY(library::duplicate_group_count(connection));
  counts.links = TRY(count_link_problems(connection));
  const std::vector<std::int64_t> reading =
      TRY(db::query_row(connection, kReading, [](const db::Row& row) { return db::read_count_columns(row, 1); }));
  counts.reading = reading[0];
  counts.reading_unread = reading[1];
  counts.offline = TRY(db::query_value<std::int64_t>(connection, kOfflineCopies));
  return counts;
}

std::expected<std::vector<records::DomainCount>, db::DbError> domain_counts(db::Connection& connection) {
  return db::query_rows(connection, kDomainCounts,
                        [](const db::Row& row) -> std::expected<records::DomainCount, db::DbError> {
                          return records::DomainCount{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1))};
                        });
}

std::expected<std::vector<records::TagCount>, db::DbError> tags_with_counts(db::Connection& connection) {
  return db::query_rows(connection, kTagsWithCounts,
                        [](const db::Row& row) -> std::expected<records::TagCount, db::DbError> {
                          return records::TagCount{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)),
                                                   TRY(row.get<std::int64_t>(2))};
                        });
}

std::expected<bool, db::DbError> all_favorite_check(db::Connection& connection, std::span<const std::int64_t> ids) {
  return db::query_value<bool>(connection, kAllFavorite, values::ids_to_json(ids));
}

} // namespace tessalytack::library
