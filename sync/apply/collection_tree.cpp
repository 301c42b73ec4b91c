/*
 * Keeps the collection tree consistent while a batch is applied. It retries parent changes once
 * the batch's collections are written, breaks parent loops, and restamps or moves what refers to a
 * collection. Where it clears or moves a reference itself, it gives that field a fresh clock, so
 * the result counts as a new change of this replica. Bookmarks touched on the way are noted in the
 * context for the outcome.
 */
#include "sync/apply/collection_tree.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/record_apply.hpp"
#include "sync/apply/unique.hpp"

#include <map>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessalytack::sync {

namespace {

// Keys of the field clocks. kParentField also goes to write_field as an index, so it must match
// the position of the parent field in kCollectionsTable.
constexpr std::int64_t kCollectionEntity = 0;
constexpr std::int64_t kBookmarkEntity = 2;
constexpr std::int64_t kParentField = 4;
constexpr std::int64_t kCollectionField = 7;

std::expected<std::vector<std::int64_t>, StoreError> ids_of(db::Connection& connection, std::string_view sql,
                                                            std::int64_t row) {
  return from_db(db::query_rows(connection, sql, db::column<std::int64_t>(0), row));
}

// Loop members are ordered by their parent clock, then uid (none first), then row id; the
// first loses its parent. Every device that holds the loop orders it alike.
using MemberKey = std::tuple<std::uint64_t, Uuid, std::uint64_t, std::optional<Uuid>, std::int64_t>;

// The origin id is translated to the replica's uid before it enters the key, as the order has to
// rest on values that devices share. Without a stored parent clock the default clock is used.
std::expected<MemberKey, StoreError> member_key(ApplyContext& context, std::int64_t row) {
  const auto stored = TRY(field_clock(context.connection, kCollectionEntity, row, kParentField));
  Clock clock;
  if (stored)
    clock = TRY(clock_of_row(context.origins, *stored));
  const auto uid = TRY(uid_of_row(context.connection, kCollectionsTable, row));
  return MemberKey{clock.hlc, clock.replica, clock.counter, uid, row};
}

// Needs at least one member, since `chosen` is read unchecked after the loop. The smallest key
// loses: with parent clocks 90, 70 and 80, the member at 70 becomes a top-level collection.
std::expected<void, StoreError> break_loop(ApplyContext& context, std::span<const std::int64_t> members) {
  std::optional<MemberKey> chosen;
  for (const std::int64_t member : members) {
    MemberKey key = TRY(member_key(context, member));
    if (!chosen || key < *chosen)
      chosen = std::move(key);
  }
  const std::int64_t row = std::get<4>(*chosen);
  TRY(write_field(context, kCollectionsTable, row, static_cast<std::size_t>(kParentField), db::Value{}));
  // The fresh clock lets the cleared parent win over the change that closed the loop.
  return upsert_clock(context.connection, kCollectionEntity, row, kParentField, TRY(fresh_clock(context)));
}

} // namespace

// Repeats only the parent fields, now that a parent listed after its child in the batch has been
// written too. Each uid is resolved again, and groups that lead to no live row are passed over.
std::expected<void, StoreError> retry_parents(ApplyContext& context, std::span<const Group> batch) {
  for (const auto& group : batch) {
    if (group.entity != EntityKind::Collection)
      continue;
    std::vector<FieldChange> parents;
    for (const auto& change : group.fields)
      if (change.field == "parent")
        parents.push_back(change);
    if (parents.empty())
      continue;
    const Resolution found = TRY(resolve_uid(context.connection, kCollectionsTable, group.uid));
    // The comparison tells apply_fields whether the row is the named collection itself or one
    // reached through a merge.
    if (const auto* live = std::get_if<Found>(&found))
      TRY(apply_fields(context, kCollectionsTable, live->row, live->uid == group.uid, parents));
  }
  return {};
}

// Walks upwards from each collection until it meets a top-level one, an unknown parent, one
// finished by an earlier walk, or one already on the current path. Only the last case is a loop.
// Finished collections are not walked again, so the work grows with their number and not with the
// depth of the tree.
std::expected<void, StoreError> repair_collection_loops(ApplyContext& context) {
  using Pair = std::pair<std::int64_t, std::optional<std::int64_t>>;
  const auto rows = TRY(
      from_db(db::query_rows(context.connection, "SELECT id, parent_id FROM collections",
                             [](const db::Row& row) -> std::expected<Pair, db::DbError> {
                               return Pair{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::optional<std::int64_t>>(1))};
                             })));
  // This snapshot is not updated when a loop is broken. That does no harm: a collection has one
  // parent and so belongs to at most one loop.
  const std::map<std::int64_t, std::optional<std::int64_t>> parents(rows.begin(), rows.end());
  std::unordered_set<std::int64_t> done;
  std::vector<std::int64_t> path;
  std::unordered_map<std::int64_t, std::size_t> place_in_path;
  for (const auto& [start, unused] : parents) {
    path.clear();
    place_in_path.clear();
    std::optional<std::size_t> loop_from;
    for (std::int64_t current = start;;) {
      if (done.contains(current))
        break;
      if (const auto seen = place_in_path.find(current); seen != place_in_path.end()) {
        loop_from = seen->second;
        break;
      }
      place_in_path.emplace(current, path.size());
      path.push_back(current);
      const auto parent = parents.find(current);
      if (parent == parents.end() || !parent->second)
        break;
      current = *parent->second;
    }
    done.insert(path.begin(), path.end());
    // Cuts off the way into the loop. With 1 under 2, 2 under 3 and 3 under 2, the path is 1, 2, 3
    // and the loop starts at index 1, so only 2 and 3 are candidates and 1 keeps its parent.
    if (loop_from)
      TRY(break_loop(context, std::span(path).subspan(*loop_from)));
  }
  return {};
}

// Renews the clock of each bookmark's collection field without changing its value.
std::expected<void, StoreError> restamp_collection_bookmarks(ApplyContext& context, std::int64_t row) {
  for (const std::int64_t bookmark :
       TRY(ids_of(context.connection, "SELECT id FROM bookmarks WHERE collection_id = ?1", row))) {
    TRY(upsert_clock(context.connection, kBookmarkEntity, bookmark, kCollectionField, TRY(fresh_clock(context))));
    context.bookmark_ids.insert(bookmark);
  }
  return {};
}

// Does the same for the parent field of direct children; deeper descendants are left as they are.
std::expected<void, StoreError> restamp_collection_children(ApplyContext& context, std::int64_t row) {
  for (const std::int64_t child :
       TRY(ids_of(context.connection, "SELECT id FROM collections WHERE parent_id = ?1", row)))
    TRY(upsert_clock(context.connection, kCollectionEntity, child, kParentField, TRY(fresh_clock(context))));
  return {};
}

std::expected<void, StoreError> move_collection_contents(ApplyContext& context, std::int64_t merged,
                                                         std::int64_t surviving) {
  // Has to run before the update, because it finds the bookmarks by the collection id that the
  // update replaces.
  TRY(restamp_collection_bookmarks(context, merged));
  TRY(from_db(db::execute(context.connection,
                          "UPDATE bookmarks SET collection_id = ?2, revision = revision + 1, updated_at = ?3\n"
                          "WHERE collection_id = ?1",
                          merged, surviving, context.now)));
  // The surviving collection is left out: if it sat under the merged one, moving it would make it
  // its own parent.
  const auto children =
      TRY(from_db(db::query_rows(context.connection, "SELECT id FROM collections WHERE parent_id = ?1 AND id <> ?2",
                                 db::column<std::int64_t>(0), merged, surviving)));
  for (const std::int64_t child : children) {
    TRY(write_field(context, kCollectionsTable, child, static_cast<std::size_t>(kParentField), db::Value{surviving}));
    TRY(upsert_clock(context.connection, kCollectionEntity, child, kParentField, TRY(fresh_clock(context))));
  }
  return {};
}

} // namespace tessalytack::sync
