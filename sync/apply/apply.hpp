// Applying one batch of change groups that another device sent: all or nothing, inside the
// savepoint tessaly_sync_apply, with this connection's capture silenced. The caller holds the
// library lock and records the sender's covered vector itself (store_vector_merge) when the
// outcome skipped nothing.
#pragma once

#include "base/clock.hpp"
#include "db/connection.hpp"
#include "sync/protocol/changes.hpp"
#include "sync/store_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace tessalytack::sync {

// How far a remote clock may run ahead of this device's wall clock before its changes wait.
inline constexpr std::chrono::hours kMostClockLead{24};

struct ApplyOutcome {
  // Every bookmark row inserted, written, deleted, linked, unlinked or re-stamped, ascending.
  std::vector<std::int64_t> bookmark_ids;
  // Ascending by bytes, each once.
  std::vector<Uuid> removed_feed_uids;
  // Changes not applied for now: absent records or references, incomplete new records, merges
  // that would not end, clocks too far ahead.
  std::uint64_t skipped = 0;
  bool others_changed = false;
  bool feeds_changed = false;
  // Of the skipped: changes whose clock runs more than kMostClockLead ahead of this device.
  std::uint64_t ahead_of_clock = 0;
  // Edits dropped because a deletion of their record won, although they were made after it.
  std::uint64_t lost_to_deletions = 0;

  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// `wall` is this device's clock, which bounds how far ahead a remote clock is believed.
[[nodiscard]] std::expected<ApplyOutcome, StoreError>
apply_changes(db::Connection& connection, std::span<const Group> groups, const tessalytack::Clock& wall);
[[nodiscard]] std::expected<ApplyOutcome, StoreError> apply_changes(db::Connection& connection,
                                                                    std::span<const Group> groups);

} // namespace tessalytack::sync
