// Building a delta: for a peer's version vector, the change groups it lacks, in batches whose
// JSON size stays near a byte budget, each with the vector a receiver may merge and the cursor to
// continue from. Reads only. Used by the thread that holds the connection (the library lock)
// for the whole call.
#pragma once

#include "db/connection.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/store_error.hpp"

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <vector>

namespace tessalytack::sync {

// One selected change. `kind` is the entity number times two, plus one for a tombstone; `row`
// the record's id (a link's bookmark id) or the tombstone's rowid. Ordered by kind, then row.
struct ChangeKey {
  std::uint8_t kind = 0;
  std::int64_t row = std::numeric_limits<std::int64_t>::min();
  auto operator<=>(const ChangeKey&) const = default;
};

struct DeltaCursor {
  // What the finished delta will claim to cover.
  VersionVector vector;
  // The last key handled; the default sorts before every real key.
  ChangeKey key;
  friend bool operator==(const DeltaCursor&, const DeltaCursor&) = default;
};

struct ChangeBatch {
  std::vector<Group> groups;
  // What a receiver may merge once it has applied this batch and every one before it: the peer's
  // own vector, raised to the target on the last batch only.
  VersionVector covers;
  DeltaCursor cursor;
  bool last = false;
};

struct Delta {
  // Never empty.
  std::vector<ChangeBatch> batches;
  // Selected keys not yet handled: an upper bound of the groups still to come.
  std::uint64_t remaining = 0;
};

struct DeltaState {
  db::Connection* connection = nullptr;
  std::vector<ChangeKey> keys;
  VersionVector peer;
  VersionVector target;
  // The key the selection started after.
  ChangeKey start;
  std::size_t position = 0;
  bool finished = false;
};

// The keys of one stream kept between its calls, so that a long first sync does not select and
// sort the whole key set again for every call. Used only while the library is unchanged since
// the call that filled it, and only for the call that continues where it stopped; the batches
// are the same as without it.
class DeltaMemo {
public:
  DeltaMemo() = default;

private:
  friend std::expected<Delta, StoreError> changes_since(db::Connection&, const VersionVector&,
                                                        const std::optional<DeltaCursor>&, std::uint64_t, std::uint32_t,
                                                        DeltaMemo*);
  std::optional<DeltaState> state;
  std::int64_t total_changes = -1;
  std::int64_t data_version = -1;
};

// The delta for `peer`, from the start or from `resume` (the cursor of the last batch received,
// with the same peer vector): batches of about `byte_budget` bytes of group JSON, at most
// `most_batches` of them (0 counts as 1). An error drops the batches built so far.
[[nodiscard]] std::expected<Delta, StoreError> changes_since(db::Connection& connection, const VersionVector& peer,
                                                             const std::optional<DeltaCursor>& resume,
                                                             std::uint64_t byte_budget, std::uint32_t most_batches,
                                                             DeltaMemo* memo = nullptr);

// Every record, link set and tombstone with a clock the peer lacks, once each, after `after`.
[[nodiscard]] std::expected<DeltaState, StoreError> select_changes(db::Connection& connection,
                                                                   const VersionVector& peer,
                                                                   const VersionVector& target,
                                                                   const std::optional<ChangeKey>& after);

// The next batch, or none once the delta is finished. Read inside the savepoint
// tessaly_sync_delta, so one batch sees one state of the library.
[[nodiscard]] std::expected<std::optional<ChangeBatch>, StoreError> next_batch(DeltaState& state,
                                                                               std::uint64_t byte_budget);

} // namespace tessalytack::sync
