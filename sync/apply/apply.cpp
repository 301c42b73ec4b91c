/*
 * Applies a batch of received change groups to the library and reports what it touched. Changes
 * whose clocks run too far ahead are set aside, the largest remaining clock is observed, and then
 * collections, tags, bookmarks, links and feeds are handled in that order. For record tables,
 * fields are written first, then tombstones, and rows are removed after that. One context carries
 * the connection, origin map, batch time and counters through the passes, and the outcome is built
 * from it.
 */
#include "sync/apply/apply.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/apply_context.hpp"
#include "sync/apply/collection_tree.hpp"
#include "sync/apply/record_apply.hpp"
#include "sync/apply/unique.hpp"
#include "sync/capture.hpp"
#include "sync/store/clocks.hpp"
#include "sync/store/savepoint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tessalytack::sync {

namespace {

// A link's clock is keyed by this number, the bookmark's row, and the tag's row in the place of a
// field number.
constexpr std::int64_t kLinkEntity = 3;

// Drops the low 16 bits, leaving the part that is compared with wall time in milliseconds: 0x50003
// gives 5.
std::uint64_t wall_part(std::uint64_t hlc) { return hlc >> 16; }

// The batch without the changes whose clock runs too far ahead of this device: observed, one of
// them would carry every later change of this replica, and of every replica it syncs with,
// into that future. They are counted and left for a later batch.
struct Admitted {
  std::vector<Group> kept;
  std::uint64_t held_back = 0;
};

// Returns none when no clock is ahead, so such a batch is used in place without copying. Otherwise
// each change is judged by itself: a group can lose one field and keep the rest, and it stays in
// the list even when nothing of it is left. A clock exactly at the bound is still admitted.
std::optional<Admitted> hold_back_ahead(std::span<const Group> groups, std::uint64_t most_wall) {
  const auto ahead = [&](const Clock& clock) { return wall_part(clock.hlc) > most_wall; };
  const bool any = std::ranges::any_of(groups, [&](const Group& group) {
    return (group.gone && ahead(group.gone->clock)) ||
           std::ranges::any_of(group.fields, [&](const FieldChange& change) { return ahead(change.clock); });
  });
  if (!any)
    return std::nullopt;
  Admitted admitted;
  admitted.kept.reserve(groups.size());
  for (const auto& group : groups) {
    Group kept{group.entity, group.uid, {}, std::nullopt};
    for (const auto& change : group.fields) {
      if (ahead(change.clock))
        ++admitted.held_back;
      else
        kept.fields.push_back(change);
    }
    if (group.gone) {
      if (ahead(group.gone->clock))
        ++admitted.held_back;
      else
        kept.gone = group.gone;
    }
    admitted.kept.push_back(std::move(kept));
  }
  return admitted;
}

// None means the batch holds no clock at all, and then the caller observes nothing.
std::optional<std::uint64_t> largest_hlc(std::span<const Group> groups) {
  std::optional<std::uint64_t> largest;
  const auto see = [&](const Clock& clock) { largest = std::max(largest.value_or(0), clock.hlc); };
  for (const auto& group : groups) {
    for (const auto& change : group.fields)
      see(change.clock);
    if (group.gone)
      see(group.gone->clock);
  }
  return largest;
}

// Whether the incoming deletion replaces the stored tombstone. A plain deletion is never turned
// into a merge; a merge is always turned into a plain deletion; among alike the later clock wins.
std::expected<bool, StoreError> replaces_tombstone(const ApplyContext& context, const Gone& incoming,
                                                   const std::optional<TombstoneState>& stored) {
  if (!stored)
    return true;
  if (incoming.merged_into && !stored->merged_into)
    return false;
  if (!incoming.merged_into && stored->merged_into)
    return true;
  // Here both are plain deletions or both are merges, so the clocks alone decide.
  return beats_stored(context, incoming.clock, stored->clock);
}

// Batch-wide state of the tombstone passes.
struct TombstoneWork {
  // Loaded at the first merge that needs it and shared by the passes of every table, so later
  // merges are tested against the tombstones this batch has already written.
  std::optional<MergeChains> chains;
};

// Stores the winning tombstones without touching the records themselves; removal_pass does that
// afterwards. No row is looked up, so a deletion is remembered even when its record never reached
// this device.
std::expected<void, StoreError> tombstone_pass(ApplyContext& context, const RecordTable& table,
                                               std::span<const Group> groups, TombstoneWork& work) {
  for (const auto& group : groups) {
    if (group.entity != table.entity || !group.gone)
      continue;
    const Gone& gone = *group.gone;
    const RowClock clock = TRY(stored_clock(context, gone.clock));
    const auto stored = TRY(read_tombstone(context.connection, group.uid));
    if (!TRY(replaces_tombstone(context, gone, stored)))
      continue;
    if (gone.merged_into) {
      if (!work.chains)
        work.chains = TRY(MergeChains::load(context.connection));
      // A refused merge leaves the stored tombstone as it was and counts as skipped.
      if (!work.chains->allows(group.uid, *gone.merged_into)) {
        ++context.skipped;
        continue;
      }
    }
    TRY(upsert_tombstone(context.connection, table, group.uid, clock, gone.merged_into, context.now));
    // Loaded chains must follow each write, plain deletions included, or the next merge would be
    // tested against outdated links. Before loading there is nothing to update, since load starts
    // from the database.
    if (work.chains)
      work.chains->set(group.uid, gone.merged_into);
  }
  return {};
}

// Edits of the row made after the deletion that now removes it.
std::expected<std::uint64_t, StoreError> edits_after(ApplyContext& context, const RecordTable& table, std::int64_t row,
                                                     const std::optional<RowClock>& deletion) {
  // A tombstone without a clock gives nothing to compare with, so no edit counts as lost.
  if (!deletion)
    return 0;
  const Clock deleted = TRY(clock_of_row(context.origins, *deletion));
  std::uint64_t later = 0;
  // Counts fields, not records: a row with three fields stamped after the deletion adds three.
  for (const auto& [field, clock] :
       TRY(record_clocks(context.connection, static_cast<std::int64_t>(table.entity), row)))
    if (clock_newer(TRY(clock_of_row(context.origins, clock)), deleted))
      ++later;
  return later;
}

// Goes by the tombstone now stored, not by the incoming one, because tombstone_pass may have kept
// an earlier one or refused a merge. A row whose uid has no stored tombstone therefore stays.
std::expected<void, StoreError> removal_pass(ApplyContext& context, const RecordTable& table,
                                             std::span<const Group> groups) {
  for (const auto& group : groups) {
    if (group.entity != table.entity || !group.gone)
      continue;
    const auto row = TRY(row_of_uid(context.connection, table, group.uid));
    if (!row)
      continue;
    const auto tombstone = TRY(read_tombstone(context.connection, group.uid));
    if (!tombstone)
      continue;
    if (tombstone->merged_into) {
      TRY(apply_received_merge(context, table, *row, group.uid, *tombstone->merged_into));
      continue;
    }
    // Counted before the delete, since the count reads the clocks kept for this row.
    context.lost_to_deletions += TRY(edits_after(context, table, *row, tombstone->clock));
    TRY(delete_record(context, table, *row));
  }
  return {};
}

// Takes one table through its steps. Fields go first so that deletions and merges meet rows that
// already carry this batch's edits. Parents are retried once the batch's collections have been
// written, and loops are looked for last, when no step of this pass can change the tree any more.
std::expected<void, StoreError> record_pass(ApplyContext& context, const RecordTable& table,
                                            std::span<const Group> groups, TombstoneWork& work) {
  const bool collections = table.entity == EntityKind::Collection;
  context.parents_final = !collections;
  for (const auto& group : groups)
    if (group.entity == table.entity && !group.fields.empty())
      TRY(apply_group(context, table, group.uid, group.fields));
  context.parents_final = true;
  if (collections)
    TRY(retry_parents(context, groups));
  TRY(tombstone_pass(context, table, groups, work));
  TRY(removal_pass(context, table, groups));
  // The loop search reads the whole collections table, so a batch without collection groups skips
  // it.
  if (collections &&
      std::ranges::any_of(groups, [](const Group& group) { return group.entity == EntityKind::Collection; }))
    TRY(repair_collection_loops(context));
  return {};
}

// Link changes reached through a merge that matched the link and so stored nothing, by
// (bookmark row, tag row): a change older than one of them, later in the same batch, loses to it.
using MatchedLinks = std::map<std::pair<std::int64_t, std::int64_t>, Clock>;

// Decides one tag change of a bookmark: the field is the tag's uid, the value says whether the
// link should exist. A malformed uid or a value that is not boolean is dropped uncounted, while an
// absent tag counts as skipped. What remains must beat the stored clock and also the changes
// remembered in `matched`.
std::expected<void, StoreError> apply_link(ApplyContext& context, std::int64_t bookmark, bool bookmark_redirected,
                                           const FieldChange& change, MatchedLinks& matched) {
  const auto tag_uid = Uuid::parse(change.field);
  const bool* wanted = change.value.boolean();
  if (!tag_uid || wanted == nullptr)
    return {};
  const Resolution tag = TRY(resolve_uid(context.connection, kTagsTable, *tag_uid));
  if (std::holds_alternative<Absent>(tag)) {
    ++context.skipped;
    return {};
  }
  // Neither absent nor found means the tag was deleted, so the change ends here without counting
  // as skipped.
  const auto* found = std::get_if<Found>(&tag);
  if (found == nullptr)
    return {};
  // Another uid came back, so the tag was merged; a change older than that merge has no say over
  // the surviving tag.
  if (found->uid != *tag_uid && TRY(older_than_merge(context, *tag_uid, change.clock)))
    return {};
  const auto stored = TRY(field_clock(context.connection, kLinkEntity, bookmark, found->row));
  if (!TRY(beats_stored(context, change.clock, stored)))
    return {};
  const auto key = std::pair{bookmark, found->row};
  // Matched changes left no clock in the store, so the check above cannot see them. If "linked" at
  // clock 9 matched an existing link, "unlinked" at clock 5 later in the batch must stop here, or
  // it would remove the link.
  if (const auto seen = matched.find(key); seen != matched.end() && !clock_newer(change.clock, seen->second))
    return {};
  const bool exists = TRY(link_exists(context.connection, bookmark, found->row));
  // Both ends are the very records the sender named. The sender's clock is stored even if the link
  // is already as wanted, so that older changes lose to it later; the bookmark is reported only
  // when the link really changes.
  if (!bookmark_redirected && found->uid == *tag_uid) {
    if (exists != *wanted) {
      TRY(set_link(context.connection, bookmark, found->row, *wanted));
      context.bookmark_ids.insert(bookmark);
    }
    return upsert_clock(context.connection, kLinkEntity, bookmark, found->row,
                        TRY(stored_clock(context, change.clock)));
  }
  // Reached through a merge: only a change travels again, under this replica's clock.
  if (exists == *wanted) {
    // Several changes can match the same link, so the latest clock is the one kept.
    if (const auto [seen, added] = matched.try_emplace(key, change.clock);
        !added && clock_newer(change.clock, seen->second))
      seen->second = change.clock;
    return {};
  }
  TRY(set_link(context.connection, bookmark, found->row, *wanted));
  context.bookmark_ids.insert(bookmark);
  // The fresh clock stored next protects the link from older changes, so the remembered match has
  // done its work.
  matched.erase(key);
  return upsert_clock(context.connection, kLinkEntity, bookmark, found->row, TRY(fresh_clock(context)));
}

// Needs the tag and bookmark passes to have run, because both ends are looked up by uid. `matched`
// spans all groups, since two groups with different uids can lead to the same bookmark row after a
// merge.
std::expected<void, StoreError> links_pass(ApplyContext& context, std::span<const Group> groups) {
  MatchedLinks matched;
  for (const auto& group : groups) {
    if (group.entity != EntityKind::Link)
      continue;
    const Resolution bookmark = TRY(resolve_uid(context.connection, kBookmarksTable, group.uid));
    if (const auto* deleted = std::get_if<Deleted>(&bookmark)) {
      // Links of a deleted bookmark are not applied; only those made after the deletion count as
      // lost.
      for (const auto& change : group.fields)
        if (deleted->clock && TRY(beats_stored(context, change.clock, deleted->clock)))
          ++context.lost_to_deletions;
      continue;
    }
    if (std::holds_alternative<Absent>(bookmark)) {
      // Adds one for the whole group, however many tags it names.
      ++context.skipped;
      continue;
    }
    const Found& found = std::get<Found>(bookmark);
    const bool redirected = found.uid != group.uid;
    for (const auto& change : group.fields)
      if (!redirected || !TRY(older_than_merge(context, group.uid, change.clock)))
        TRY(apply_link(context, found.row, redirected, change, matched));
  }
  return {};
}

// Bookmark rows come from an ordered set, while feed uids were gathered in a vector and pass
// through a set to be sorted and made unique. Held-back changes appear in two totals: 2 skipped
// and 3 held back give skipped 5 and ahead_of_clock 3.
ApplyOutcome outcome_of(ApplyContext& context, std::uint64_t held_back) {
  ApplyOutcome outcome;
  outcome.bookmark_ids.assign(context.bookmark_ids.begin(), context.bookmark_ids.end());
  const std::set<Uuid> removed(context.removed_feed_uids.begin(), context.removed_feed_uids.end());
  outcome.removed_feed_uids.assign(removed.begin(), removed.end());
  outcome.skipped = context.skipped + held_back;
  outcome.others_changed = context.others_changed;
  outcome.feeds_changed = context.feeds_changed;
  outcome.ahead_of_clock = held_back;
  outcome.lost_to_deletions = context.lost_to_deletions;
  return outcome;
}

std::expected<ApplyOutcome, StoreError> apply_batch(db::Connection& connection, std::span<const Group> groups,
                                                    std::uint64_t most_wall) {
  const std::int64_t local_origin = TRY(from_db(db::query_value<std::int64_t>(connection, "SELECT zq_sync_origin()")));
  // Origin 0 means sync is off, and the batch is refused before anything is written.
  if (local_origin == 0)
    return std::unexpected(StoreError{SyncOff{}});
  ApplyContext context(connection);
  context.local_origin = local_origin;
  context.now = TRY(from_db(db::query_value<std::string>(connection, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', 'now')")));
  context.origins = TRY(load_origins(connection));
  const auto own = context.origins.replicas.find(local_origin);
  if (own == context.origins.replicas.end())
    return std::unexpected(StoreError{Damaged{fmt::format("no replica {}", local_origin)}});
  context.local_replica = own->second;

  const auto admitted = hold_back_ahead(groups, most_wall);
  // The span may point into `admitted`, which therefore has to live until the last pass is done.
  const std::span<const Group> batch = admitted ? std::span<const Group>(admitted->kept) : groups;
  // Must come before the passes: fresh clocks made while applying have to be later than the
  // changes they answer.
  if (const auto largest = largest_hlc(batch))
    TRY(from_db(sync_control(connection, "observe", static_cast<std::int64_t>(*largest))));

  TombstoneWork work;
  // Collections and tags precede the bookmarks and links that refer to them, so a reference to a
  // record sent in the same batch can be resolved.
  TRY(record_pass(context, kCollectionsTable, batch, work));
  TRY(record_pass(context, kTagsTable, batch, work));
  TRY(record_pass(context, kBookmarksTable, batch, work));
  TRY(links_pass(context, batch));
  TRY(record_pass(context, kFeedsTable, batch, work));
  TRY(from_db(flush_capture(connection)));
  return outcome_of(context, admitted ? admitted->held_back : 0);
}

} // namespace

std::expected<RowClock, StoreError> stored_clock(ApplyContext& context, const Clock& clock) {
  const std::int64_t origin = TRY(origin_id(context.origins, context.connection, clock.replica));
  return RowClock{clock.hlc, origin, clock.counter};
}

std::expected<RowClock, StoreError> fresh_clock(ApplyContext& context) { return next_clock(context.connection); }

std::expected<bool, StoreError> beats_stored(const ApplyContext& context, const Clock& incoming,
                                             const std::optional<RowClock>& stored) {
  if (!stored)
    return true;
  // Stored clocks name their replica by origin id, so the stored one is translated back to a wire
  // clock before comparing.
  return clock_newer(incoming, TRY(clock_of_row(context.origins, *stored)));
}

std::expected<ApplyOutcome, StoreError> apply_changes(db::Connection& connection, std::span<const Group> groups,
                                                      const tessalytack::Clock& wall) {
  // Held until the function returns, so it covers the whole savepoint, including its undo.
  auto applying = begin_applying(connection);
  if (!applying)
    return std::unexpected(StoreError{std::move(applying).error()});
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(wall.utc_now().time_since_epoch());
  // Now plus 24 hours in milliseconds: 1000 becomes 86401000. The floor of 0 keeps a wall clock
  // set far before 1970 from turning into a huge unsigned bound that would admit everything.
  const auto most_wall = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, (now + std::chrono::duration_cast<std::chrono::milliseconds>(kMostClockLead)).count()));
  return in_savepoint(connection, "tessaly_sync_apply", FailedUndo::Ignored,
                      [&] { return apply_batch(connection, groups, most_wall); });
}

std::expected<ApplyOutcome, StoreError> apply_changes(db::Connection& connection, std::span<const Group> groups) {
  static const SystemClock system_clock;
  return apply_changes(connection, groups, system_clock);
}

} // namespace tessalytack::sync
