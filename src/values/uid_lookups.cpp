/*
 * Runs single SELECT statements on the caller's connection. The list form goes through
 * bookmark_uid_by_id, so an unknown id fails there in the same way.
 */
#include "values/uid_lookups.hpp"

#include "db/rows.hpp"

namespace tessalytack::values {

std::expected<std::string, db::DbError> bookmark_uid_by_id(db::Connection& connection, std::int64_t id) {
  return db::query_value<std::string>(connection, "SELECT uid FROM bookmarks WHERE id=?1", id);
}

std::expected<std::vector<std::string>, db::DbError> bookmark_uid(db::Connection& connection,
                                                                  std::span<const std::int64_t> bookmark_ids) {
  std::vector<std::string> uids;
  uids.reserve(bookmark_ids.size());
  // One statement runs per id, and a repeated id gives its uid again; a failure drops the uids
  // gathered so far.
  for (const std::int64_t id : bookmark_ids)
    uids.push_back(TRY(bookmark_uid_by_id(connection, id)));
  return uids;
}

std::expected<bool, db::DbError> tombstone_exists(db::Connection& connection, std::string_view uid) {
  return db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM tombstones WHERE uid = ?1)", uid);
}

} // namespace tessalytack::values
