// The library's own replica identity as far as every writing connection needs it: which
// replica the library is, its origin row, and attaching the capture functions to match.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync {

// A replica id: 16 bytes, written as canonical lower-case hyphenated text.
using ReplicaId = Uuid;

// Absent when the library has no sync_meta table or no `replica` row.
[[nodiscard]] std::expected<std::optional<ReplicaId>, StoreError> read_replica(db::Connection& connection);

// Absent when there is no replica or it has no sync_origins row.
[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError> local_origin_id(db::Connection& connection);

// Registers the capture functions with a fresh state: capture on with the replica's origin when
// the library has one, else origin 0 and capture off. On error nothing is registered.
[[nodiscard]] std::expected<void, StoreError> attach_capture(db::Connection& connection);

} // namespace tessalytack::sync
