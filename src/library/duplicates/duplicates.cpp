#include "library/duplicates/duplicates.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "url/url_key.hpp"
#include "values/id_text.hpp"
#include "values/timestamp.hpp"

#include <algorithm>
#include <string>

namespace tessalytack::library {
namespace {

// A group is shown while one live member is not dismissed; its age counts dismissed members too.
constexpr std::string_view kGroups =
    "SELECT g.url_key FROM (SELECT url_key, MAX(created_at) AS newest FROM bookmarks "
    "WHERE deleted_at IS NULL AND url_key IS NOT NULL GROUP BY url_key HAVING count(*) > 1) g "
    "WHERE EXISTS (SELECT 1 FROM bookmarks b WHERE b.url_key = g.url_key AND b.deleted_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM duplicates_dismissed d WHERE d.url_key = b.url_key AND d.uid = b.uid)) "
    "ORDER BY g.newest DESC, g.url_key";

// The keys of live rows in key order, read from the partial key index alone, so that a key
// shared by several live rows comes as a run of equal neighbours.
constexpr std::string_view kLiveKeys =
    "SELECT url_key FROM bookmarks WHERE deleted_at IS NULL AND url_key IS NOT NULL ORDER BY url_key";

// Groups whose every live member is dismissed, which the listing leaves out. Only a key with
// dismissals can be one, so this reads the dismissals and the key index, never the library.
constexpr std::string_view kHiddenGroups =
    "SELECT count(*) FROM (SELECT DISTINCT url_key FROM duplicates_dismissed) k "
    "WHERE (SELECT count(*) FROM bookmarks b WHERE b.url_key = k.url_key AND b.deleted_at IS NULL) > 1 "
    "AND NOT EXISTS (SELECT 1 FROM bookmarks b WHERE b.url_key = k.url_key AND b.deleted_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM duplicates_dismissed d WHERE d.url_key = b.url_key AND d.uid = b.uid))";

constexpr std::string_view kMemberIds = "SELECT id FROM bookmarks WHERE url_key = ?1 AND deleted_at IS NULL";

// Oldest first, equal times by id; the first of the tidiest addresses moves to the front.
records::DuplicateGroup arrange_group(std::string key, std::vector<records::Bookmark> members) {
  std::ranges::sort(members, [](const records::Bookmark& a, const records::Bookmark& b) {
    return a.created_at != b.created_at ? a.created_at < b.created_at : a.id < b.id;
  });
  std::size_t keeper = 0;
  std::uint64_t lowest = url::unparsable_untidiness;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::uint64_t score = url::address_untidiness(members[i].url);
    if (i == 0 || score < lowest) {
      keeper = i;
      lowest = score;
    }
  }
  std::rotate(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(keeper),
              members.begin() + static_cast<std::ptrdiff_t>(keeper) + 1);
  records::DuplicateGroup group;
  group.key = std::move(key);
  group.main = members.front().id;
  group.bookmarks = std::move(members);
  return group;
}

} // namespace

std::expected<std::vector<records::DuplicateGroup>, db::DbError> duplicate_groups(db::Connection& connection) {
  const std::vector<std::string> keys = TRY(db::query_rows(connection, kGroups, db::column<std::string>(0)));
  std::vector<records::DuplicateGroup> groups;
  groups.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::vector<std::int64_t> ids = TRY(db::query_rows(connection, kMemberIds, db::column<std::int64_t>(0), key));
    std::vector<records::Bookmark> members = TRY(library::bookmarks_by_ids(connection, ids));
    if (members.empty())
      continue;
    groups.push_back(arrange_group(key, std::move(members)));
  }
  return groups;
}

// Counts exactly the groups that the listing shows: the keys of two or more live rows, less the
// hidden ones. The sidebar asks after every change, and grouping in SQL costs twice the walk.
std::expected<std::int64_t, db::DbError> duplicate_group_count(db::Connection& connection) {
  const std::int64_t shared = TRY(db::count_repeated_values(connection, kLiveKeys));
  return shared - TRY(db::query_value<std::int64_t>(connection, kHiddenGroups));
}

std::expected<std::int64_t, db::DbError> dismiss_duplicate_rows(db::Connection& connection, std::string_view key,
                                                                std::span<const std::int64_t> ids) {
  return db::execute(connection,
                     "INSERT OR IGNORE INTO duplicates_dismissed (url_key, uid, dismissed_at) "
                     "SELECT url_key, uid, ?3 FROM bookmarks WHERE url_key = ?1 AND id IN (SELECT value FROM "
                     "json_each(?2))",
                     key, values::ids_to_json(ids), values::now_timestamp());
}

std::expected<std::int64_t, db::DbError> undismiss_duplicate_rows(db::Connection& connection, std::string_view key,
                                                                  std::span<const std::int64_t> ids) {
  return db::execute(connection,
                     "DELETE FROM duplicates_dismissed WHERE url_key = ?1 "
                     "AND uid IN (SELECT uid FROM bookmarks WHERE id IN (SELECT value FROM json_each(?2)))",
                     key, values::ids_to_json(ids));
}

} // namespace tessalytack::library
