/*
 * Keeps one record per value of field 0, the unique field, by merging two records that claim the
 * same value. In a clash found here the smaller uid survives, so the choice does not depend on
 * which record came first. merge_fields brings the loser's later fields, links and contents to the
 * survivor, then the loser's row goes and a merge tombstone leads its uid to the survivor.
 * resolve_uid follows those tombstones, and MergeChains tells beforehand whether a new one would
 * close a loop or make a chain too long to follow.
 */
#include "sync/apply/unique.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/collection_tree.hpp"
#include "sync/apply/record_apply.hpp"
#include "sync/store/clocks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tessalytack::sync {

namespace {

// In the clock table a link is filed under this number with the bookmark's row as `row` and the
// tag's row as `field`.
constexpr std::int64_t kLinkEntity = 3;

std::int64_t entity_number(const RecordTable& table) { return static_cast<std::int64_t>(table.entity); }

// The merge rule compares uids, so a row without one is reported as damage and not merged.
std::expected<Uuid, StoreError> required_uid(db::Connection& connection, const RecordTable& table, std::int64_t row) {
  const auto uid = TRY(uid_of_row(connection, table, row));
  if (!uid)
    return std::unexpected(StoreError{Damaged{fmt::format("no {} {}", table.word, row)}});
  return *uid;
}

using LinkClocks = std::vector<std::pair<std::int64_t, RowClock>>;

// The links of tag `tag` that have clocks: (bookmark row, clock).
std::expected<LinkClocks, StoreError> tag_link_clocks(db::Connection& connection, std::int64_t tag) {
  // Reading clocks and not links brings in removed links too, as long as they have a clock. The
  // list is complete before a caller starts to write new clocks. Clock parts are stored signed and
  // cast back to unsigned.
  return from_db(db::query_rows(
      connection, "SELECT row, hlc, origin, counter FROM sync_clock WHERE entity = ?1 AND field = ?2",
      [](const db::Row& row) -> std::expected<std::pair<std::int64_t, RowClock>, db::DbError> {
        return std::pair{TRY(row.get<std::int64_t>(0)),
                         RowClock{static_cast<std::uint64_t>(TRY(row.get<std::int64_t>(1))),
                                  TRY(row.get<std::int64_t>(2)),
                                  static_cast<std::uint64_t>(TRY(row.get<std::int64_t>(3)))}};
      },
      kLinkEntity, tag));
}

// The links of bookmark `bookmark` that have clocks: (tag row, clock).
std::expected<LinkClocks, StoreError> bookmark_link_clocks(db::Connection& connection, std::int64_t bookmark) {
  const auto clocks = TRY(record_clocks(connection, kLinkEntity, bookmark));
  return LinkClocks(clocks.begin(), clocks.end());
}

// After a row took another uid, each of its link states travels again under the new uid with this
// replica's clock. A removed link keeps its state that way: its old clock belongs to the old uid,
// which the other devices may hold already, so it would never reach them for the new one.
std::expected<void, StoreError> restamp_link(ApplyContext& context, std::int64_t bookmark, std::int64_t tag) {
  return upsert_clock(context.connection, kLinkEntity, bookmark, tag, TRY(fresh_clock(context)));
}

// When the source link changed later than the target, the target takes the source's state under
// this replica's clock: a standing source link stands on the target, a removed one leaves the
// target as it is but stamped. Either way the merge's outcome travels, and a link change older
// than the merge, arriving late through it, cannot undo it. (The source's own clock cannot serve:
// the other devices may hold it already, for the source.)
std::expected<void, StoreError> copy_link(ApplyContext& context, std::int64_t source_bookmark, std::int64_t source_tag,
                                          std::int64_t target_bookmark, std::int64_t target_tag,
                                          const RowClock& source_clock) {
  db::Connection& connection = context.connection;
  const auto target_clock = TRY(field_clock(connection, kLinkEntity, target_bookmark, target_tag));
  // Unless the source's clock beats the target's, the target stands as it is: a source link set at
  // 5 does not bring back a target link removed at 8.
  if (!TRY(beats_stored(context, TRY(clock_of_row(context.origins, source_clock)), target_clock)))
    return {};
  if (TRY(link_exists(connection, source_bookmark, source_tag)) &&
      !TRY(link_exists(connection, target_bookmark, target_tag))) {
    TRY(set_link(connection, target_bookmark, target_tag, true));
    context.bookmark_ids.insert(target_bookmark);
  }
  return upsert_clock(connection, kLinkEntity, target_bookmark, target_tag, TRY(fresh_clock(context)));
}

// The fields are merged first because that reads the merged row, its clocks and its links, which
// the deletion takes away. The `true` leaves the unique value out, so the caller decides what
// becomes of it once the merged row is gone.
std::expected<void, StoreError> retire_into(ApplyContext& context, const RecordTable& table, std::int64_t merged,
                                            std::int64_t surviving, const Uuid& merged_uid, const Uuid& surviving_uid) {
  TRY(merge_fields(context, table, merged, surviving, true));
  TRY(delete_record(context, table, merged));
  return write_merge_tombstone(context, table, merged_uid, surviving_uid);
}

// The holder's row stays and takes the smaller, incoming uid, so row numbers that links, bookmarks
// and children refer to remain valid. Field by field the later value is kept, and the holder's
// former uid gets the tombstone.
std::expected<void, StoreError> take_incoming_uid(ApplyContext& context, const RecordTable& table, const Uuid& uid,
                                                  std::int64_t holder, const Uuid& holder_uid,
                                                  const std::vector<Slot>& slots) {
  db::Connection& connection = context.connection;
  const std::int64_t entity = entity_number(table);
  TRY(from_db(
      db::execute(connection, fmt::format("UPDATE {} SET uid = ?1 WHERE id = ?2", table.table), uid.text(), holder)));
  std::vector<std::pair<std::int64_t, RowClock>> clocks;
  for (std::size_t field = 0; field < slots.size(); ++field) {
    const auto number = static_cast<std::int64_t>(field);
    const auto stored = TRY(field_clock(connection, entity, holder, number));
    const db::Value current = TRY(read_field(connection, table, holder, field));
    // With an own clock of 8 and an incoming one of 5, the row keeps its value under a new clock.
    // With 5 and 8, the incoming value and its clock are taken. A field without a stored clock
    // does not count as later.
    const bool own_later = stored && !TRY(beats_stored(context, slots[field].clock, stored));
    if (current == slots[field].value && !own_later) {
      clocks.emplace_back(number, TRY(stored_clock(context, slots[field].clock)));
    } else if (own_later) {
      // This row's own later value stays and travels again under the new uid. An equal value
      // does too: taking the older incoming clock would let a change applied before win again
      // when it arrives a second time.
      clocks.emplace_back(number, TRY(fresh_clock(context)));
    } else {
      TRY(write_field(context, table, holder, field, slots[field].value));
      clocks.emplace_back(number, TRY(stored_clock(context, slots[field].clock)));
    }
  }
  // Replaced together after the loop, which still had to compare against the old clocks.
  TRY(replace_record_clocks(connection, entity, holder, clocks));
  switch (table.entity) {
  case EntityKind::Collection:
    // Other devices know the collection by uid, so what refers to it must travel again under the
    // new one, although the row number here is unchanged.
    TRY(restamp_collection_bookmarks(context, holder));
    TRY(restamp_collection_children(context, holder));
    break;
  case EntityKind::Tag:
    for (const auto& [bookmark, clock] : TRY(tag_link_clocks(connection, holder)))
      TRY(restamp_link(context, bookmark, holder));
    break;
  case EntityKind::Bookmark:
    for (const auto& [tag, clock] : TRY(bookmark_link_clocks(connection, holder)))
      TRY(restamp_link(context, holder, tag));
    break;
  case EntityKind::Feed:
    // The feed's row lives on, but its former uid no longer names a row and is reported as
    // removed.
    context.removed_feed_uids.push_back(holder_uid);
    break;
  default:
    return std::unexpected(StoreError{Damaged{fmt::format("no merge for {}", table.word)}});
  }
  context.note_row(table, holder);
  return write_merge_tombstone(context, table, holder_uid, uid);
}

} // namespace

// If A was merged into B and B has a row, the first lookup finds A's tombstone and the second B's
// row, and the answer is Found with uid B. Callers compare that uid with the one they asked for to
// learn whether a merge lay between.
std::expected<Resolution, StoreError> resolve_uid(db::Connection& connection, const RecordTable& table,
                                                  const Uuid& uid) {
  Uuid current = uid;
  for (int lookup = 0; lookup < kMostMergeHops; ++lookup) {
    // The row is looked up before the tombstone, so a live row wins if a uid has both.
    if (const auto row = TRY(row_of_uid(connection, table, current)))
      return Found{*row, current};
    const auto tombstone = TRY(read_tombstone(connection, current));
    if (!tombstone)
      return Absent{current};
    if (!tombstone->merged_into)
      return Deleted{tombstone->clock};
    current = *tombstone->merged_into;
  }
  // The hop limit turns a loop of tombstones into an error instead of an endless walk.
  return std::unexpected(StoreError{Damaged{fmt::format("merges of {} do not end", current.text())}});
}

// Only the uid's own tombstone is read, not those further along the chain. Without a merge, or
// without a clock on it, the answer is false and the change goes on to the survivor.
std::expected<bool, StoreError> older_than_merge(ApplyContext& context, const Uuid& uid, const Clock& clock) {
  const auto tombstone = TRY(read_tombstone(context.connection, uid));
  if (!tombstone || !tombstone->merged_into || !tombstone->clock)
    return false;
  return !TRY(beats_stored(context, clock, tombstone->clock));
}

std::expected<std::optional<std::int64_t>, StoreError> find_unique_clash(db::Connection& connection,
                                                                         const RecordTable& table,
                                                                         const db::Value& value,
                                                                         std::optional<std::int64_t> exclude) {
  // IS NOT matters when nothing is excluded: `id IS NOT NULL` holds for the rows of the table,
  // while `id <> NULL` would match none.
  const std::string sql =
      fmt::format("SELECT id FROM {} WHERE {} = ?1 AND id IS NOT ?2", table.table, table.columns[0]);
  return from_db(db::query_optional(connection, sql, db::column<std::int64_t>(0), value, exclude));
}

// Say the holder's uid starts with 7c. An incoming 1a is smaller, so the holder's row becomes 1a.
// An incoming 9e is larger, so its changes go to the holder as if through a merge, and 9e gets a
// tombstone without having had a row here.
std::expected<void, StoreError> insert_clash(ApplyContext& context, const RecordTable& table, const Uuid& uid,
                                             std::int64_t holder, const std::vector<Slot>& slots,
                                             std::span<const FieldChange> changes) {
  const Uuid holder_uid = TRY(required_uid(context.connection, table, holder));
  if (uid < holder_uid)
    return take_incoming_uid(context, table, uid, holder, holder_uid, slots);
  TRY(apply_fields(context, table, holder, false, changes));
  return write_merge_tombstone(context, table, uid, holder_uid);
}

// Answers the row that holds the record afterwards. That is `row` itself, except when a clash is
// lost to a smaller uid; then `row` has been deleted.
std::expected<std::int64_t, StoreError> set_unique_value(ApplyContext& context, const RecordTable& table,
                                                         std::int64_t row, const db::Value& value,
                                                         const RowClock& clock) {
  db::Connection& connection = context.connection;
  const std::int64_t entity = entity_number(table);
  // The row holds the value already, so there can be no new clash and the clock is all that
  // changes.
  if (TRY(read_field(connection, table, row, 0)) == value) {
    TRY(upsert_clock(connection, entity, row, 0, clock));
    return row;
  }
  const auto holder = TRY(find_unique_clash(connection, table, value, row));
  if (!holder) {
    TRY(write_field(context, table, row, 0, value));
    TRY(upsert_clock(connection, entity, row, 0, clock));
    return row;
  }
  const Uuid row_uid = TRY(required_uid(connection, table, row));
  const Uuid holder_uid = TRY(required_uid(connection, table, *holder));
  // The row being changed has the larger uid and is the one to go. The value need not be written,
  // because the holder has it.
  if (!(row_uid < holder_uid)) {
    TRY(retire_into(context, table, row, *holder, row_uid, holder_uid));
    // The survivor keeps its value; when the change that led here is later than the survivor's
    // own, the outcome is stamped so that neither an older change of the survivor nor this one
    // arriving again can undo it.
    const auto kept = TRY(field_clock(connection, entity, *holder, 0));
    if (TRY(beats_stored(context, TRY(clock_of_row(context.origins, clock)), kept)))
      TRY(upsert_clock(connection, entity, *holder, 0, TRY(fresh_clock(context))));
    return *holder;
  }
  // The value was the retired row's. When it was set there later than the change that led here,
  // the survivor's value is stamped anew: under the change's older clock, a change that lost to
  // the retired row's value would win on the survivor when it arrives again.
  const auto held = TRY(field_clock(connection, entity, *holder, 0));
  // Worked out before retire_into, which deletes the holder's row and its clocks.
  const bool held_later = held && !TRY(beats_stored(context, TRY(clock_of_row(context.origins, clock)), held));
  TRY(retire_into(context, table, *holder, row, holder_uid, row_uid));
  // Possible only now that the holder is gone; before that, two rows would have had the same
  // unique value.
  TRY(write_field(context, table, row, 0, value));
  TRY(upsert_clock(connection, entity, row, 0, held_later ? TRY(fresh_clock(context)) : clock));
  return row;
}

// Brings to the survivor the fields in which the merged row has the later clock and another value,
// then its links or contents. It deletes nothing and writes no tombstone. A winning value of field
// 0 is returned for the caller to write, or dropped when keep_unique is set.
std::expected<std::optional<db::Value>, StoreError> merge_fields(ApplyContext& context, const RecordTable& table,
                                                                 std::int64_t merged, std::int64_t surviving,
                                                                 bool keep_unique) {
  db::Connection& connection = context.connection;
  const std::int64_t entity = entity_number(table);
  std::optional<db::Value> pending_unique;
  for (std::size_t field = 0; field < table.fields.size(); ++field) {
    const auto number = static_cast<std::int64_t>(field);
    // A field without a clock on the merged row has nothing to win with, so the survivor's value
    // stays.
    const auto merged_clock = TRY(field_clock(connection, entity, merged, number));
    if (!merged_clock)
      continue;
    const auto surviving_clock = TRY(field_clock(connection, entity, surviving, number));
    if (!TRY(beats_stored(context, TRY(clock_of_row(context.origins, *merged_clock)), surviving_clock)))
      continue;
    db::Value value = TRY(read_field(connection, table, merged, field));
    if (value == TRY(read_field(connection, table, surviving, field)))
      continue;
    if (field > 0) {
      TRY(write_field(context, table, surviving, field, value));
      TRY(upsert_clock(connection, entity, surviving, number, TRY(fresh_clock(context))));
    } else if (!keep_unique) {
      // Held back because the merged row still exists and still holds this value.
      pending_unique = std::move(value);
    }
  }
  // This must also run before the merged row is deleted, since its links and their clocks go with
  // it.
  switch (table.entity) {
  case EntityKind::Collection:
    TRY(move_collection_contents(context, merged, surviving));
    break;
  case EntityKind::Tag:
    for (const auto& [bookmark, clock] : TRY(tag_link_clocks(connection, merged)))
      TRY(copy_link(context, bookmark, merged, bookmark, surviving, clock));
    break;
  case EntityKind::Bookmark:
    for (const auto& [tag, clock] : TRY(bookmark_link_clocks(connection, merged)))
      TRY(copy_link(context, merged, tag, surviving, tag, clock));
    break;
  case EntityKind::Feed:
    break;
  default:
    return std::unexpected(StoreError{Damaged{fmt::format("no merge for {}", table.word)}});
  }
  return pending_unique;
}

// The tombstone's new clock is the one older_than_merge later holds against late changes to the
// merged uid.
std::expected<void, StoreError> write_merge_tombstone(ApplyContext& context, const RecordTable& table,
                                                      const Uuid& merged, const Uuid& surviving) {
  const RowClock clock = TRY(fresh_clock(context));
  return upsert_tombstone(context.connection, table, merged, clock, surviving, context.now);
}

// Here another device has chosen the survivor, so uids are not compared: `row` goes into whatever
// `into` leads to, even if its uid is the smaller one. No tombstone is written here.
std::expected<void, StoreError> apply_received_merge(ApplyContext& context, const RecordTable& table, std::int64_t row,
                                                     const Uuid& uid, const Uuid& into) {
  const Resolution target = TRY(resolve_uid(context.connection, table, into));
  if (const auto* found = std::get_if<Found>(&target)) {
    if (found->row == row)
      return std::unexpected(StoreError{Damaged{fmt::format("{} is merged into itself", uid.text())}});
    const auto pending_unique = TRY(merge_fields(context, table, row, found->row, false));
    TRY(delete_record(context, table, row));
    // The deletion has freed the value, so it can now be set on the survivor.
    if (pending_unique)
      TRY(set_unique_value(context, table, found->row, *pending_unique, TRY(fresh_clock(context))));
    return {};
  }
  // The survivor itself was deleted, so the record merged into it goes too.
  if (std::holds_alternative<Deleted>(target))
    return delete_record(context, table, row);
  // The survivor is unknown here. The row is kept and the merge counted as skipped.
  ++context.skipped;
  return {};
}

// Builds the links in both directions: next_ leads from a uid to its survivor, previous_ from a
// survivor back to those merged into it. One uid that does not parse makes the whole load fail.
std::expected<MergeChains, StoreError> MergeChains::load(db::Connection& connection) {
  using Pair = std::pair<std::string, std::string>;
  const auto rows =
      TRY(from_db(db::query_rows(connection, "SELECT uid, merged_into FROM tombstones WHERE merged_into IS NOT NULL",
                                 [](const db::Row& row) -> std::expected<Pair, db::DbError> {
                                   return Pair{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
                                 })));
  MergeChains chains;
  for (const auto& [uid, into] : rows)
    chains.set(TRY(parse_uid(uid)), TRY(parse_uid(into)));
  return chains;
}

// Says whether uid may be merged into `into`. The walk forward refuses a merge that would come
// back to uid, including a uid merged into itself, and counts the hops after `into`.
bool MergeChains::allows(const Uuid& uid, const Uuid& into) const {
  constexpr auto most = static_cast<std::size_t>(kMostMergeHops - 1);
  std::size_t after = 0;
  for (Uuid current = into;; ++after) {
    if (current == uid || after > most)
      return false;
    const auto next = next_.find(current);
    if (next == next_.end())
      break;
    current = next->second;
  }
  // A chain of n hops takes resolve_uid n + 1 lookups, hence the limit of kMostMergeHops - 1. If X
  // already leads to uid and `into` leads to Y, the longest chain is 1 + 1 + 1 = 3 hops, from X to
  // Y.
  return depth_before(uid, most) + 1 + after <= most;
}

// Replaces the uid's survivor, or just removes it when `into` is empty. Both maps have to change
// together, or depth_before would follow links that are gone.
void MergeChains::set(const Uuid& uid, const std::optional<Uuid>& into) {
  if (const auto old = next_.find(uid); old != next_.end()) {
    auto [first, last] = previous_.equal_range(old->second);
    for (auto at = first; at != last; ++at)
      if (at->second == uid) {
        // Several uids can share one survivor, so only the matching pair is erased. The loop must
        // stop there, as the erased iterator cannot be advanced.
        previous_.erase(at);
        break;
      }
    next_.erase(old);
  }
  if (into) {
    next_.emplace(uid, *into);
    previous_.emplace(*into, uid);
  }
}

// Walks backwards for the longest chain that ends at uid: with A into B, B into uid and C into uid
// the answer is 2. It does not exceed `limit`, and an answer equal to the limit is enough for
// allows to refuse.
std::size_t MergeChains::depth_before(const Uuid& uid, std::size_t limit) const {
  std::size_t deepest = 0;
  std::vector<std::pair<Uuid, std::size_t>> open{{uid, 0}};
  while (!open.empty()) {
    // Taken as a copy, because the entry is popped next and later additions may move the vector's
    // storage.
    const auto [node, depth] = open.back();
    open.pop_back();
    deepest = std::max(deepest, depth);
    // The limit also ends a walk round a cycle that damaged rows may hold.
    if (depth >= limit)
      continue;
    auto [first, last] = previous_.equal_range(node);
    for (auto at = first; at != last; ++at)
      open.emplace_back(at->second, depth + 1);
  }
  return deepest;
}

} // namespace tessalytack::sync
