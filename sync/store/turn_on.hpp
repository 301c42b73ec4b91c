// Turning sync on for a library (its replica, origin row, vector entry and clock) and stamping
// the baseline: the first clock of this replica on every record, link and clock-less tombstone
// that existed before capture began. Run inside the caller's "BEGIN IMMEDIATE" transaction, on
// the thread that holds the connection.
#pragma once

#include "db/connection.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store_error.hpp"

#include <expected>

namespace tessalytack::sync {

// Idempotent for the same replica; ReplicaMismatch for another one, NoSyncTables before the sync
// schema. Switches this connection's capture to the new origin (registering the capture
// functions when it has none).
[[nodiscard]] std::expected<void, StoreError> turn_on_sync(db::Connection& connection, const Uuid& replica);

// One INSERT … SELECT per table gives every record and link a field -1 clock in id order, then
// clock-less tombstones get clocks in rowid order; SyncOff, writing nothing, when this
// connection has no origin. All or nothing under the savepoint tessaly_sync_baseline.
[[nodiscard]] std::expected<void, StoreError> baseline(db::Connection& connection);

} // namespace tessalytack::sync
