// Records that collide on their unique key (a bookmark's or feed's url, a collection's or tag's
// name) are merged into the one with the smaller uid, the same way on every device; merged uids
// become merge tombstones that later groups are followed through. Used by the thread that holds
// the connection, inside the batch's savepoint.
#pragma once

#include "db/value.hpp"
#include "sync/apply/apply_context.hpp"
#include "sync/protocol/changes.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessalytack::sync {

// How many tombstones a uid is followed through at most.
inline constexpr int kMostMergeHops = 64;

struct Found {
  std::int64_t row = 0;
  Uuid uid;
};
// The chain ends in a plain deletion; its clock, when it has one.
struct Deleted {
  std::optional<RowClock> clock;
};
// Neither row nor tombstone: the uid the chain stopped at.
struct Absent {
  Uuid uid;
};
using Resolution = std::variant<Found, Deleted, Absent>;

[[nodiscard]] std::expected<Resolution, StoreError> resolve_uid(db::Connection& connection, const RecordTable& table,
                                                                const Uuid& uid);

// Whether a change that reaches its record through the merge of `uid` is older than that merge.
// Such a change was there to be taken over by the merge: every device that held it when it
// applied the merge moved it onto the survivor under a clock of its own, the change's own device
// among them. Followed through the merge afterwards, it would land wherever the merged uid points
// by then, which a later merge of the same uid changes: applied again, or first applied after
// that merge, it would write what no other device writes.
[[nodiscard]] std::expected<bool, StoreError> older_than_merge(ApplyContext& context, const Uuid& uid,
                                                               const Clock& clock);

[[nodiscard]] std::expected<std::optional<std::int64_t>, StoreError>
find_unique_clash(db::Connection& connection, const RecordTable& table, const db::Value& value,
                  std::optional<std::int64_t> exclude);

// One field of a record about to be inserted, with the clock it comes under.
struct Slot {
  db::Value value;
  Clock clock;
};

// The record of uid `uid`, new here and complete in `slots`, collides with row `holder`.
[[nodiscard]] std::expected<void, StoreError> insert_clash(ApplyContext& context, const RecordTable& table,
                                                           const Uuid& uid, std::int64_t holder,
                                                           const std::vector<Slot>& slots,
                                                           std::span<const FieldChange> changes);

// Gives `row` the unique value, merging it with a row that holds the value already; answers the
// row that holds the record afterwards.
[[nodiscard]] std::expected<std::int64_t, StoreError> set_unique_value(ApplyContext& context, const RecordTable& table,
                                                                       std::int64_t row, const db::Value& value,
                                                                       const RowClock& clock);

// Takes over the merged row's newer fields, links, bookmarks and children into the surviving
// row; answers the merged row's unique value when the survivor should take it afterwards.
[[nodiscard]] std::expected<std::optional<db::Value>, StoreError>
merge_fields(ApplyContext& context, const RecordTable& table, std::int64_t merged, std::int64_t surviving,
             bool keep_unique);

[[nodiscard]] std::expected<void, StoreError> write_merge_tombstone(ApplyContext& context, const RecordTable& table,
                                                                    const Uuid& merged, const Uuid& surviving);

// The removal pass for row `row`, whose uid `uid` has a merge tombstone into `into`.
[[nodiscard]] std::expected<void, StoreError> apply_received_merge(ApplyContext& context, const RecordTable& table,
                                                                   std::int64_t row, const Uuid& uid, const Uuid& into);

// The library's merge tombstones as a graph, loaded once for a batch that brings merges, so that
// a merge that would close a cycle or make a chain longer than resolve_uid follows is refused
// before it is stored: stored, it would fail every later batch that meets it.
class MergeChains {
public:
  [[nodiscard]] static std::expected<MergeChains, StoreError> load(db::Connection& connection);
  // Whether the tombstone uid → into may be stored.
  bool allows(const Uuid& uid, const Uuid& into) const;
  // What uid's tombstone says now: merged into `into`, or (none) a plain deletion.
  void set(const Uuid& uid, const std::optional<Uuid>& into);

private:
  // The longest chain of merges that ends in `uid`, counted up to `limit`.
  std::size_t depth_before(const Uuid& uid, std::size_t limit) const;
  std::unordered_map<Uuid, Uuid, UuidHash> next_;
  std::unordered_multimap<Uuid, Uuid, UuidHash> previous_;
};

} // namespace tessalytack::sync
