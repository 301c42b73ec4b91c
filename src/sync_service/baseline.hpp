// Preparing a library for sync: a replica id of its own and a clock on every record, given once
// in one write transaction; and how far its own change counter has got. The blocking pool, with
// the library's connection lock held.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"
#include "sync/replica.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace tessalytack::sync_service {

// The stored replica, or a new one with the baseline stamped. A library without the sync tables
// answers NoSyncTables and is left as it was.
[[nodiscard]] std::expected<sync::ReplicaId, sync::StoreError> ensure_sync_baseline(db::Connection& connection);

// None when the replica has no counter row.
[[nodiscard]] std::expected<std::optional<std::int64_t>, db::DbError> own_replica_counter(db::Connection& connection);

} // namespace tessalytack::sync_service
