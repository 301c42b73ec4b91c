/*
 * Brings the deletion records of a replaced library into the restored one and renews the uids that
 * collide with them. The old copy's tombstones are read in full, inserted where absent, and only
 * then are the restored tables searched, so one pass covers the records of both libraries. The
 * sync helpers stand apart: one reads the state to keep, the other attaches capture and turns
 * store errors into database errors.
 */
#include "library_db/replaced_library.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/replica.hpp"
#include "values/uid.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tessalytack::library_db {

namespace {

// A NULL merged_into stays NULL through the copy, which is why that field alone is optional.
struct Tombstone {
  std::string uid;
  std::string kind;
  std::string deleted_at;
  std::string purged_at;
  std::optional<std::string> merged_into;
};

struct UidRow {
  std::int64_t id;
  std::string uid;
};

} // namespace

namespace {

// Collects every row before returning, so the copy's connection is closed before the first insert.
// A copy whose tombstones table lacks one of these columns fails here as a whole.
std::expected<std::vector<Tombstone>, db::DbError> read_tombstones(const std::filesystem::path& replaced) {
  db::Connection copy = TRY(db::Connection::open(replaced, db::OpenMode::ReadOnly));
  // Keeps the copy's own schema from calling application functions not marked innocuous.
  TRY(copy.execute_batch("PRAGMA trusted_schema = OFF"));
  return db::query_rows(copy, "SELECT uid, kind, deleted_at, purged_at, merged_into FROM tombstones ORDER BY rowid",
                        [](const db::Row& row) -> std::expected<Tombstone, db::DbError> {
                          return Tombstone{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                           TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3)),
                                           TRY(row.get<std::optional<std::string>>(4))};
                        });
}

// On a uid both libraries hold, the restored library's row wins; other constraint failures still
// end the copying.
std::expected<void, db::DbError> copy_tombstones(db::Connection& connection, const std::filesystem::path& replaced) {
  for (const Tombstone& tombstone : TRY(read_tombstones(replaced)))
    TRY(db::execute(
        connection,
        "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, merged_into) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (uid) DO NOTHING",
        tombstone.uid, tombstone.kind, tombstone.deleted_at, tombstone.purged_at, tombstone.merged_into));
  return {};
}

} // namespace

std::expected<std::int64_t, db::DbError> carry_over_tombstones(db::Connection& connection,
                                                               const std::filesystem::path& replaced) {
  // The restored content's own tombstones still hold when the replaced copy cannot be read.
  if (auto copied = copy_tombstones(connection, replaced); !copied)
    diag("The purges of the replaced library were not carried over: {}", copied.error().message);
  std::int64_t renewed = 0;
  // Only fixed table names go into these statements.
  constexpr std::array<std::string_view, 4> kTables = {"bookmarks", "collections", "tags", "feeds"};
  for (const std::string_view table : kTables) {
    const std::string select =
        "SELECT id, uid FROM " + std::string(table) + " WHERE uid IN (SELECT uid FROM tombstones) ORDER BY id";
    // The rows are gathered first, so the updates below don't change uids under a running SELECT.
    const std::vector<UidRow> purged =
        TRY(db::query_rows(connection, select, [](const db::Row& row) -> std::expected<UidRow, db::DbError> {
          return UidRow{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
        }));
    const std::string update = "UPDATE " + std::string(table) + " SET uid = ?1 WHERE id = ?2";
    for (const UidRow& row : purged) {
      const std::string uid = values::new_uid();
      renewed += TRY(db::execute(connection, update, uid, row.id));
      // Dismissals refer to a bookmark by uid: if bookmark 7 trades "a" for "b", its dismissals
      // under "a" move to "b". They don't add to the count.
      if (table == "bookmarks")
        TRY(db::execute(connection, "UPDATE duplicates_dismissed SET uid = ?1 WHERE uid = ?2", uid, row.uid));
    }
  }
  return renewed;
}

std::expected<std::optional<SyncMetaRows>, db::DbError> sync_meta_rows(db::Connection& connection) {
  const auto replica = sync::read_replica(connection);
  // A failed read and an absent replica both give nullopt; an empty list means a replica without
  // other rows.
  if (!replica || !*replica)
    return std::nullopt;
  return db::query_rows(connection, "SELECT key, value FROM sync_meta WHERE key <> 'replica'",
                        [](const db::Row& row) -> std::expected<std::pair<std::string, db::Value>, db::DbError> {
                          return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<db::Value>(1))};
                        });
}

std::expected<void, db::DbError> library_sync_on(db::Connection& connection) {
  auto attached = sync::attach_capture(connection);
  if (attached)
    return {};
  return std::unexpected(store_error_to_db_error(attached.error()));
}

// A database error keeps its kind and code; the others all become Function errors, told apart only
// by their text.
db::DbError store_error_to_db_error(const sync::StoreError& error) {
  // The sync store's own errors reach the caller as database errors carrying their text.
  if (const auto* sqlite = std::get_if<db::DbError>(&error.kind))
    return *sqlite;
  return db::DbError::of(db::DbErrorKind::Function, error.message());
}

} // namespace tessalytack::library_db
