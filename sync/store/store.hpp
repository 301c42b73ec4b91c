// The small store operations that deltas and appliers are built from: uids, the origin cache,
// version vectors, clock rows, tombstones, record rows by uid and back, and links. Each works on
// the caller's open connection inside whatever transaction it holds; none opens one of its own.
// Used by the thread that holds the connection (the library lock).
#pragma once

#include "db/connection.hpp"
#include "sync/capture.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store/record_table.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessalytack::sync {

// A stored uid text, or Damaged "uid <text>: <fault>".
[[nodiscard]] std::expected<Uuid, StoreError> parse_uid(std::string_view text);

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// Both ways between replica ids and their sync_origins ids, for one operation.
struct OriginMap {
  std::unordered_map<Uuid, std::int64_t, UuidHash> ids;
  std::unordered_map<std::int64_t, Uuid> replicas;
};

struct TombstoneState {
  // Present only when hlc, origin and counter are all stored.
  std::optional<RowClock> clock;
  std::optional<Uuid> merged_into;
};

[[nodiscard]] std::expected<OriginMap, StoreError> load_origins(db::Connection& connection);
// The origin id of `replica`, giving it a sync_origins row when it has none.
[[nodiscard]] std::expected<std::int64_t, StoreError> origin_id(OriginMap& origins, db::Connection& connection,
                                                                const Uuid& replica);
// Damaged "no replica <id>" when the origin id is not in the map.
[[nodiscard]] std::expected<Clock, StoreError> clock_of_row(const OriginMap& origins, const RowClock& row);

[[nodiscard]] std::expected<VersionVector, StoreError> load_vector(db::Connection& connection);
// Raises the stored vector to `vector`; stored counters never go down.
[[nodiscard]] std::expected<void, StoreError> store_vector_merge(db::Connection& connection,
                                                                 const VersionVector& vector);

// Every clock row of one record (or one bookmark's links), by field; -1, the record's own, first.
[[nodiscard]] std::expected<std::map<std::int64_t, RowClock>, StoreError>
record_clocks(db::Connection& connection, std::int64_t entity, std::int64_t row);
// The field's own clock, else the record's, else none.
[[nodiscard]] std::expected<std::optional<RowClock>, StoreError>
field_clock(db::Connection& connection, std::int64_t entity, std::int64_t row, std::int64_t field);
[[nodiscard]] std::expected<void, StoreError> upsert_clock(db::Connection& connection, std::int64_t entity,
                                                           std::int64_t row, std::int64_t field, const RowClock& clock);
// Rewrites a record's clock rows compactly: the clock most fields carry becomes field -1, the
// others get rows of their own. An empty list removes them all.
[[nodiscard]] std::expected<void, StoreError>
replace_record_clocks(db::Connection& connection, std::int64_t entity, std::int64_t row,
                      const std::vector<std::pair<std::int64_t, RowClock>>& fields);

// A new tombstone, or an existing one's clock and merged_into replaced (its kind and times stay).
[[nodiscard]] std::expected<void, StoreError> upsert_tombstone(db::Connection& connection, const RecordTable& table,
                                                               const Uuid& uid, const RowClock& clock,
                                                               const std::optional<Uuid>& merged_into,
                                                               std::string_view deleted_at);
[[nodiscard]] std::expected<std::optional<TombstoneState>, StoreError> read_tombstone(db::Connection& connection,
                                                                                      const Uuid& uid);

[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError>
row_of_uid(db::Connection& connection, const RecordTable& table, const Uuid& uid);
[[nodiscard]] std::expected<std::optional<Uuid>, StoreError> uid_of_row(db::Connection& connection,
                                                                        const RecordTable& table, std::int64_t row);

[[nodiscard]] std::expected<bool, StoreError> link_exists(db::Connection& connection, std::int64_t bookmark,
                                                          std::int64_t tag);
// Adding a present link or removing an absent one is no error.
[[nodiscard]] std::expected<void, StoreError> set_link(db::Connection& connection, std::int64_t bookmark,
                                                       std::int64_t tag, bool present);

// The store's error of a database failure.
template <typename T> std::expected<T, StoreError> from_db(std::expected<T, db::DbError> result) {
  if (!result)
    return std::unexpected(StoreError{std::move(result).error()});
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*result);
}

} // namespace tessalytack::sync
