// What one batch of incoming change groups carries from step to step while it is applied: the
// connection, the batch's timestamp, the replicas met, and what the outcome will report.
// Used by the thread that holds the connection (the library lock), for one call.
#pragma once

#include "db/connection.hpp"
#include "db/value.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store/record_table.hpp"
#include "sync/store/store.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tessalytack::sync {

struct ApplyContext {
  explicit ApplyContext(db::Connection& connection_in) : connection(connection_in) {}

  db::Connection& connection;
  // The batch's millisecond UTC timestamp: updated_at, created_at and tombstone times.
  std::string now;
  std::vector<Uuid> removed_feed_uids;
  OriginMap origins;
  std::set<std::int64_t> bookmark_ids;
  std::uint64_t skipped = 0;
  // Changes that lost to a deletion although their clock is later than the deletion's.
  std::uint64_t lost_to_deletions = 0;
  std::int64_t local_origin = 0;
  Uuid local_replica;
  bool others_changed = false;
  bool feeds_changed = false;
  // Off during the collections' field pass: a parent not seen yet may still come later.
  bool parents_final = true;

  // Notes that a row of `table` was inserted, written or deleted.
  void note_row(const RecordTable& table, std::int64_t row) {
    if (table.entity == EntityKind::Bookmark) {
      bookmark_ids.insert(row);
      return;
    }
    others_changed = true;
    if (table.entity == EntityKind::Feed)
      feeds_changed = true;
  }
};

// The origin id of a clock's replica, as a clock the library stores.
[[nodiscard]] std::expected<RowClock, StoreError> stored_clock(ApplyContext& context, const Clock& clock);

// A new clock of this replica, and the same as a wire clock.
[[nodiscard]] std::expected<RowClock, StoreError> fresh_clock(ApplyContext& context);

// True when `incoming` beats the stored clock, or nothing is stored. A stored clock naming an
// origin the map lacks is Damaged.
[[nodiscard]] std::expected<bool, StoreError> beats_stored(const ApplyContext& context, const Clock& incoming,
                                                           const std::optional<RowClock>& stored);

} // namespace tessalytack::sync
