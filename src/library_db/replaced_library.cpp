#include "library_db/replaced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/replica.hpp"
#include "values/uid.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tessalytack::library_db {

namespace {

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

std::expected<void, db::DbError> carry_over_tombstones(db::Connection& connection,
                                                       const std::filesystem::path& replaced) {
  std::vector<Tombstone> tombstones;
  {
    db::Connection copy = TRY(db::Connection::open(replaced, db::OpenMode::ReadOnly));
    TRY(copy.execute_batch("PRAGMA trusted_schema = OFF"));
    tombstones =
        TRY(db::query_rows(copy, "SELECT uid, kind, deleted_at, purged_at, merged_into FROM tombstones ORDER BY rowid",
                           [](const db::Row& row) -> std::expected<Tombstone, db::DbError> {
                             return Tombstone{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                              TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3)),
                                              TRY(row.get<std::optional<std::string>>(4))};
                           }));
  }
  for (const Tombstone& tombstone : tombstones)
    TRY(db::execute(
        connection,
        "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, merged_into) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT (uid) DO NOTHING",
        tombstone.uid, tombstone.kind, tombstone.deleted_at, tombstone.purged_at, tombstone.merged_into));
  // Only fixed table names go into these statements.
  constexpr std::array<std::string_view, 4> kTables = {"bookmarks", "collections", "tags", "feeds"};
  for (const std::string_view table : kTables) {
    const std::string select =
        "SELECT id, uid FROM " + std::string(table) + " WHERE uid IN (SELECT uid FROM tombstones) ORDER BY id";
    const std::vector<UidRow> purged =
        TRY(db::query_rows(connection, select, [](const db::Row& row) -> std::expected<UidRow, db::DbError> {
          return UidRow{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
        }));
    const std::string update = "UPDATE " + std::string(table) + " SET uid = ?1 WHERE id = ?2";
    for (const UidRow& row : purged)
      TRY(db::execute(connection, update, values::new_uid(), row.id));
  }
  return {};
}

std::expected<std::optional<SyncMetaRows>, db::DbError> sync_meta_rows(db::Connection& /*connection*/) {
  return std::nullopt;
}

std::expected<void, db::DbError> library_sync_on(db::Connection& connection) {
  auto attached = sync::attach_capture(connection);
  if (attached)
    return {};
  // The sync store's own errors reach the caller as database errors carrying their text.
  if (const auto* sqlite = std::get_if<db::DbError>(&attached.error().kind))
    return std::unexpected(*sqlite);
  return std::unexpected(db::DbError::of(db::DbErrorKind::Function, attached.error().message()));
}

} // namespace tessalytack::library_db
