/*
 * Gives a library its replica identity and then gives the data already in it first clocks.
 * turn_on_sync has to succeed on the connection before baseline, because stamping draws its clocks
 * from the zq_ SQL functions, which need this connection's origin. baseline wraps stamp in a
 * savepoint, so a failure at any table, link or tombstone takes back the clocks written before it.
 */
#include "sync/store/turn_on.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/capture.hpp"
#include "sync/replica.hpp"
#include "sync/store/record_table.hpp"
#include "sync/store/savepoint.hpp"
#include "sync/store/store.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tessalytack::sync {

namespace {

// Supplies the last three selected columns, hlc, origin and counter, in both INSERT … SELECT
// statements, so its order must match their column lists.
constexpr std::string_view kClockExpression =
    "zq_hlc((SELECT value FROM sync_meta WHERE key = 'hlc')), zq_sync_origin(),\n"
    "zq_sync_counter((SELECT counter FROM sync_vector WHERE origin = zq_sync_origin()))";

// Links have no RecordTable, so the loop over record_tables() does not reach them and they are
// stamped separately.
constexpr std::int64_t kLinkEntity = 3;

std::expected<bool, StoreError> table_exists(db::Connection& connection, std::string_view name) {
  return from_db(db::query_value<bool>(
      connection, "SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1)", name));
}

std::expected<void, StoreError> stamp(db::Connection& connection) {
  for (const auto* table : record_tables()) {
    if (!TRY(table_exists(connection, table->table)))
      continue;
    const auto entity = static_cast<std::int64_t>(table->entity);
    // Clearing first lets a repeated baseline use a plain INSERT, and removes field rows that
    // would otherwise hide the new -1 clock.
    TRY(from_db(db::execute(connection, "DELETE FROM sync_clock WHERE entity = ?1", entity)));
    const std::string insert = fmt::format("INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                                           "SELECT {}, id, -1, {} FROM {} ORDER BY id",
                                           entity, kClockExpression, table->table);
    TRY(from_db(db::execute(connection, insert)));
  }
  TRY(from_db(db::execute(connection, "DELETE FROM sync_clock WHERE entity = ?1", kLinkEntity)));
  // A link is keyed by both its ids rather than by -1: bookmark 4 with tag 9 becomes entity 3, row
  // 4, field 9.
  const std::string links = fmt::format("INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                                        "SELECT {}, bookmark_id, tag_id, {} FROM bookmark_tags ORDER BY bookmark_id, "
                                        "tag_id",
                                        kLinkEntity, kClockExpression);
  TRY(from_db(db::execute(connection, links)));
  // The uids are read in full before the first update, as each update takes a row out of the set
  // this query selects.
  const auto unclocked = TRY(from_db(db::query_rows(
      connection, "SELECT uid FROM tombstones WHERE hlc IS NULL ORDER BY rowid", db::column<std::string>(0))));
  for (const auto& uid : unclocked) {
    const RowClock clock = TRY(next_clock(connection));
    TRY(from_db(db::execute(connection, "UPDATE tombstones SET hlc = ?1, origin = ?2, counter = ?3 WHERE uid = ?4",
                            static_cast<std::int64_t>(clock.hlc), clock.origin,
                            static_cast<std::int64_t>(clock.counter), uid)));
  }
  // Comes after the last clock is drawn and still inside the savepoint, so a failure here undoes
  // the stamping too.
  return from_db(flush_capture(connection));
}

} // namespace

std::expected<void, StoreError> turn_on_sync(db::Connection& connection, const Uuid& replica) {
  if (!TRY(table_exists(connection, "sync_meta")))
    return std::unexpected(StoreError{NoSyncTables{}});
  // Checked before the first write, so a library belonging to another replica is left as it was.
  if (const auto stored = TRY(read_replica(connection)); stored && *stored != replica)
    return std::unexpected(StoreError{ReplicaMismatch{stored->text(), replica.text()}});
  const std::string text = replica.text();
  // On a repeated call the stored hlc is kept rather than set back to 0; the vector counter below
  // is kept the same way.
  TRY(from_db(db::execute(connection, "INSERT OR IGNORE INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)",
                          text)));
  TRY(from_db(db::execute(connection, "INSERT OR IGNORE INTO sync_origins (origin) VALUES (?1)", text)));
  const auto origin = TRY(local_origin_id(connection));
  if (!origin)
    return std::unexpected(StoreError{SyncOff{}});
  TRY(from_db(db::execute(connection, "INSERT OR IGNORE INTO sync_vector (origin, counter) VALUES (?1, 0)", *origin)));
  if (sync_control(connection, "origin", *origin))
    return from_db(set_capture(connection, true));
  // No capture functions on this connection yet.
  return from_db(register_capture_functions(connection, CaptureStart{*origin, true}));
}

std::expected<void, StoreError> baseline(db::Connection& connection) {
  const auto origin = TRY(from_db(db::query_value<std::int64_t>(connection, "SELECT zq_sync_origin()")));
  // Origin 0 means this connection has none. Answering before the savepoint opens leaves nothing
  // to undo.
  if (origin == 0)
    return std::unexpected(StoreError{SyncOff{}});
  return in_savepoint(connection, "tessaly_sync_baseline", FailedUndo::Ignored, [&] { return stamp(connection); });
}

} // namespace tessalytack::sync
