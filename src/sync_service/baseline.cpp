/*
 * Gives a library its sync identity once and reads how far that identity's counter has got. A
 * stored replica is returned without opening a transaction, so repeated calls are cheap and give
 * the same id.
 */
#include "sync_service/baseline.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/store/turn_on.hpp"
#include "values/uid.hpp"

namespace tessalytack::sync_service {

std::expected<sync::ReplicaId, sync::StoreError> ensure_sync_baseline(db::Connection& connection) {
  if (const auto stored = TRY(sync::read_replica(connection)))
    return *stored;
  // The generated text must parse as a UUID, because the result is used unchecked.
  const sync::ReplicaId replica = *sync::Uuid::parse(values::random_uuid_v4());
  // IMMEDIATE takes the write lock now, not at the first write.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(sync::StoreError{begun.error()});
  auto made = sync::turn_on_sync(connection, replica);
  if (made)
    made = sync::baseline(connection);
  if (!made) {
    (void)connection.execute_batch("ROLLBACK");
    // The connection's capture must again match what the library holds.
    (void)sync::attach_capture(connection);
    return std::unexpected(made.error());
  }
  if (auto committed = connection.execute_batch("COMMIT"); !committed)
    return std::unexpected(sync::StoreError{committed.error()});
  return replica;
}

// With no stored replica the subquery is NULL, which matches no row, so the result is none.
std::expected<std::optional<std::int64_t>, db::DbError> own_replica_counter(db::Connection& connection) {
  return db::query_optional(
      connection,
      "SELECT v.counter FROM sync_vector v JOIN sync_origins o ON o.id = v.origin\n"
      "         WHERE o.origin = (SELECT CAST(value AS TEXT) FROM sync_meta WHERE key = 'replica')",
      db::column<std::int64_t>(0));
}

} // namespace tessalytack::sync_service
