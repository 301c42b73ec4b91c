/*
 * Turns what a peer's version vector lacks into batches of change groups. changes_since picks the
 * target vector, takes a sorted key list from select_changes or the memo, and calls next_batch
 * until the batch limit or the last batch. Keys only name rows; fill_batch reads each row when its
 * turn comes and drops those with nothing new for the peer. DeltaState holds the position in the
 * list, and each batch's cursor lets a later call go on after the same key. Only the last batch
 * claims the target, so a delta broken off halfway does not count as complete.
 */
#include "sync/store/delta.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/store/clocks.hpp"
#include "sync/store/record_table.hpp"
#include "sync/store/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tessalytack::sync {

namespace {

// A ChangeKey kind is the entity number times two, so link entity 3 gives 6; the two constants
// must change together.
constexpr std::uint8_t kLinkKind = 6;
constexpr std::int64_t kLinkEntity = 3;

// The select of one record's row: "SELECT uid, <columns> FROM <table> WHERE id = ?1".
std::string row_select(const RecordTable& table) {
  std::string sql = "SELECT uid";
  for (const auto column : table.columns)
    sql += fmt::format(", {}", column);
  return sql + fmt::format(" FROM {} WHERE id = ?1", table.table);
}

// Built once, on first use, and indexed by entity number. Links, entity 3, have no record table,
// so their slot of the five stays empty.
const std::string& cached_row_select(const RecordTable& table) {
  static const std::array<std::string, 5> selects = [] {
    std::array<std::string, 5> texts;
    for (const auto* each : record_tables())
      texts[static_cast<std::size_t>(each->entity)] = row_select(*each);
    return texts;
  }();
  return selects[static_cast<std::size_t>(table.entity)];
}

// A column's value as the wire carries it.
std::expected<json::Value, StoreError> wire_value(db::Connection& connection, const RecordTable& table,
                                                  std::size_t place, const db::Value& stored) {
  const std::string_view column = table.columns[place];
  if (const auto* integer = std::get_if<std::int64_t>(&stored.data)) {
    if (table.entity == EntityKind::Bookmark && column == "is_favorite")
      return json::Value(*integer != 0);
    // These columns hold a row id, which means something in this library only, so the collection's
    // uid goes out in its place, or null when no such collection is found.
    if (column == "collection_id" || (table.entity == EntityKind::Collection && column == "parent_id")) {
      const auto uid = TRY(uid_of_row(connection, kCollectionsTable, *integer));
      if (!uid)
        return json::Value(nullptr);
      return json::Value(uid->text());
    }
    // A whole number may be stored as an integer; it goes out as a double, 1 as 1.0, so the field
    // keeps one number type.
    if (table.entity == EntityKind::Bookmark && column == "reading_progress")
      return json::Value(static_cast<double>(*integer));
    return json::Value(*integer);
  }
  // JSON has no NaN or infinity, so such a value becomes null.
  if (const auto* real = std::get_if<double>(&stored.data))
    return std::isfinite(*real) ? json::Value(*real) : json::Value(nullptr);
  if (const auto* text = std::get_if<std::string>(&stored.data))
    return json::Value(*text);
  return json::Value(nullptr);
}

// Each column is judged by its own clock or, without one, by the record's clock stored under -1;
// with neither it is not sent. Example, all from one replica: clocks {-1: counter 5, 2: counter 9}
// and a peer at 7 send column 2 alone, as 5 is covered and 9 is not.
std::expected<std::optional<Group>, StoreError> record_group(DeltaState& state, const OriginMap& origins,
                                                             const ChangeKey& key) {
  db::Connection& connection = *state.connection;
  const std::int64_t entity = key.kind / 2;
  const RecordTable* table = table_of_entity(entity);
  if (table == nullptr)
    return std::unexpected(StoreError{Damaged{fmt::format("entity {}", entity)}});
  auto statement = TRY(from_db(connection.prepare_cached(cached_row_select(*table))));
  TRY(from_db(statement->bind_all(key.row)));
  // Each batch is read under its own savepoint, so a row selected earlier may be gone by now; that
  // is no error and gives no group.
  if (!TRY(from_db(statement->step())))
    return std::nullopt;
  const db::Row row = statement->row();
  const Uuid uid = TRY(parse_uid(TRY(from_db(row.get<std::string>(0)))));
  std::vector<db::Value> values;
  values.reserve(table->columns.size());
  // Column 0 is the uid, so place 0 is read from column 1. The values are copied out here, before
  // the reset ends the row.
  for (std::size_t place = 0; place < table->columns.size(); ++place)
    values.push_back(TRY(from_db(row.get<db::Value>(static_cast<int>(place) + 1))));
  statement->reset();
  const auto clocks = TRY(record_clocks(connection, entity, key.row));
  const auto whole = clocks.find(-1);
  Group group{table->entity, uid, {}, std::nullopt};
  for (std::size_t place = 0; place < table->columns.size(); ++place) {
    auto own = clocks.find(static_cast<std::int64_t>(place));
    if (own == clocks.end())
      own = whole;
    if (own == clocks.end())
      continue;
    const Clock clock = TRY(clock_of_row(origins, own->second));
    if (vector_covers(state.peer, clock))
      continue;
    group.fields.push_back(FieldChange{std::string(table->fields[place]),
                                       TRY(wire_value(connection, *table, place, values[place])), clock});
  }
  if (group.fields.empty())
    return std::nullopt;
  return group;
}

// The links of one bookmark form one group under the bookmark's uid, with one field per tag: the
// name is the tag's uid, the value whether the link exists now. A link that is gone but still has
// a clock goes out as false, which is how the peer learns of its removal.
std::expected<std::optional<Group>, StoreError> link_group(DeltaState& state, const OriginMap& origins,
                                                           const ChangeKey& key) {
  db::Connection& connection = *state.connection;
  const auto bookmark = TRY(uid_of_row(connection, kBookmarksTable, key.row));
  if (!bookmark)
    return std::nullopt;
  Group group{EntityKind::Link, *bookmark, {}, std::nullopt};
  for (const auto& [tag_id, row_clock] : TRY(record_clocks(connection, kLinkEntity, key.row))) {
    const Clock clock = TRY(clock_of_row(origins, row_clock));
    if (vector_covers(state.peer, clock))
      continue;
    // Without the tag's uid there is no field name to send, so the clock is passed over.
    const auto tag = TRY(uid_of_row(connection, kTagsTable, tag_id));
    if (!tag)
      continue;
    group.fields.push_back(FieldChange{tag->text(), json::Value(TRY(link_exists(connection, key.row, tag_id))), clock});
  }
  if (group.fields.empty())
    return std::nullopt;
  return group;
}

// The group of a deleted record has no fields, only the deletion's clock and the uid in
// merged_into when there is one.
std::expected<std::optional<Group>, StoreError> tombstone_group(DeltaState& state, const OriginMap& origins,
                                                                const ChangeKey& key) {
  struct Stored {
    std::string uid;
    std::string kind;
    std::optional<std::int64_t> hlc, origin, counter;
    std::optional<std::string> merged_into;
  };
  const auto stored = TRY(from_db(db::query_optional(
      *state.connection, "SELECT uid, kind, hlc, origin, counter, merged_into FROM tombstones WHERE rowid = ?1",
      [](const db::Row& row) -> std::expected<Stored, db::DbError> {
        return Stored{TRY(row.get<std::string>(0)),
                      TRY(row.get<std::string>(1)),
                      TRY(row.get<std::optional<std::int64_t>>(2)),
                      TRY(row.get<std::optional<std::int64_t>>(3)),
                      TRY(row.get<std::optional<std::int64_t>>(4)),
                      TRY(row.get<std::optional<std::string>>(5))};
      },
      key.row)));
  // Without a full clock the tombstone cannot be compared with the peer's vector, so it gives no
  // group.
  if (!stored || !stored->hlc || !stored->origin || !stored->counter)
    return std::nullopt;
  const RecordTable* table = table_of_word(stored->kind);
  if (table == nullptr)
    return std::nullopt;
  const Clock clock = TRY(clock_of_row(origins, RowClock{static_cast<std::uint64_t>(*stored->hlc), *stored->origin,
                                                         static_cast<std::uint64_t>(*stored->counter)}));
  if (vector_covers(state.peer, clock))
    return std::nullopt;
  Gone gone{clock, std::nullopt};
  if (stored->merged_into)
    gone.merged_into = TRY(parse_uid(*stored->merged_into));
  return Group{table->entity, TRY(parse_uid(stored->uid)), {}, gone};
}

std::expected<std::optional<Group>, StoreError> group_of(DeltaState& state, const OriginMap& origins,
                                                         const ChangeKey& key) {
  // Tested first because record_group halves the kind and would take an odd one for a live record.
  if (key.kind % 2 == 1)
    return tombstone_group(state, origins, key);
  if (key.kind == kLinkKind)
    return link_group(state, origins, key);
  return record_group(state, origins, key);
}

// Takes keys until the groups' JSON reaches the budget. The size is checked before a key is taken,
// and only once a group is in, so a batch may run over and a group larger than the budget still
// goes out. Budget 1000 with groups of 600, 600 and 100 bytes gives a first batch of 1200 and a
// second of 100.
std::expected<ChangeBatch, StoreError> fill_batch(DeltaState& state, std::uint64_t byte_budget) {
  const OriginMap origins = TRY(load_origins(*state.connection));
  // At position 0 no key has been handled yet, so the cursor starts where the selection did; with
  // an empty key list it goes out like that.
  ChangeKey cursor_key = state.position == 0 ? state.start : state.keys[state.position - 1];
  ChangeBatch batch;
  std::uint64_t bytes = 0;
  std::string scratch;
  scratch.reserve(128);
  while (state.position < state.keys.size()) {
    if (!batch.groups.empty() && bytes >= byte_budget)
      break;
    const ChangeKey key = state.keys[state.position++];
    // Moves on even when the key yields no group, so a resumed call does not look at it again.
    cursor_key = key;
    auto group = TRY(group_of(state, origins, key));
    if (!group)
      continue;
    scratch.clear();
    // The text only measures the group; the batch keeps the group itself.
    write_group_json(*group, scratch);
    bytes += scratch.size();
    batch.groups.push_back(std::move(*group));
  }
  batch.covers = state.peer;
  batch.last = state.position == state.keys.size();
  // Also reached with no keys at all: the batch then has no groups but still hands over the target
  // vector.
  if (batch.last) {
    merge_vector_map(batch.covers, state.target);
    state.finished = true;
  }
  batch.cursor = DeltaCursor{state.target, cursor_key};
  return batch;
}

// What tells whether the library changed between two calls on one connection: the rows this
// connection has changed (triggers included) and the commits of other connections.
std::expected<std::pair<std::int64_t, std::int64_t>, StoreError> change_marks(db::Connection& connection) {
  const auto total = TRY(from_db(db::query_value<std::int64_t>(connection, "SELECT total_changes()")));
  const auto version = TRY(from_db(db::query_value<std::int64_t>(connection, "PRAGMA data_version")));
  return std::pair{total, version};
}

} // namespace

// The peer's vector alone decides what is selected; the target is only stored for the batches and
// cursors.
std::expected<DeltaState, StoreError> select_changes(db::Connection& connection, const VersionVector& peer,
                                                     const VersionVector& target,
                                                     const std::optional<ChangeKey>& after) {
  const OriginMap origins = TRY(load_origins(connection));
  DeltaState state;
  state.connection = &connection;
  state.peer = peer;
  state.target = target;
  if (after)
    state.start = *after;
  for (const auto& [origin, replica] : origins.replicas) {
    const std::uint64_t seen = vector_counter(peer, replica);
    // Stored counters stay below 2^63, so nothing lies above a higher one.
    if (seen > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      continue;
    const auto seen_bits = static_cast<std::int64_t>(seen);
    auto clocks = TRY(
        from_db(connection.prepare_cached("SELECT entity, row FROM sync_clock WHERE origin = ?1 AND counter > ?2")));
    TRY(from_db(clocks->bind_all(origin, seen_bits)));
    while (TRY(from_db(clocks->step()))) {
      const db::Row row = clocks->row();
      const std::int64_t entity = TRY(from_db(row.get<std::int64_t>(0)));
      // Twice the entity plus the tombstone bit must fit in eight bits: 127 gives 254 and 255,
      // while 128 would wrap to 0.
      if (entity < 0 || entity > 127)
        return std::unexpected(StoreError{Damaged{fmt::format("entity {}", entity)}});
      state.keys.push_back(ChangeKey{static_cast<std::uint8_t>(entity * 2), TRY(from_db(row.get<std::int64_t>(1)))});
    }
    clocks->reset();
    auto tombstones = TRY(
        from_db(connection.prepare_cached("SELECT kind, rowid FROM tombstones WHERE origin = ?1 AND counter > ?2")));
    TRY(from_db(tombstones->bind_all(origin, seen_bits)));
    while (TRY(from_db(tombstones->step()))) {
      const db::Row row = tombstones->row();
      const RecordTable* table = table_of_word(TRY(from_db(row.get<std::string>(0))));
      if (table == nullptr)
        continue;
      state.keys.push_back(ChangeKey{static_cast<std::uint8_t>(static_cast<int>(table->entity) * 2 + 1),
                                     TRY(from_db(row.get<std::int64_t>(1)))});
    }
    tombstones->reset();
  }
  // A record with several clocks the peer lacks was pushed once for each. unique removes only
  // neighbours, so the sort must come first. The fixed order is also what lets a cursor stand for
  // itself and all keys before it.
  std::ranges::sort(state.keys);
  const auto [first, last] = std::ranges::unique(state.keys);
  state.keys.erase(first, last);
  if (after)
    std::erase_if(state.keys, [&](const ChangeKey& key) { return key <= *after; });
  return state;
}

std::expected<std::optional<ChangeBatch>, StoreError> next_batch(DeltaState& state, std::uint64_t byte_budget) {
  if (state.finished)
    return std::nullopt;
  db::Connection& connection = *state.connection;
  TRY(from_db(connection.execute_batch("SAVEPOINT tessaly_sync_delta")));
  // Kept as a result and not unwrapped here, so that the savepoint is released after an error as
  // well.
  auto batch = fill_batch(state, byte_budget);
  // Nothing was written, so releasing is all the savepoint needs; its failure wins.
  TRY(from_db(connection.execute_batch("RELEASE tessaly_sync_delta")));
  if (!batch)
    return std::unexpected(std::move(batch).error());
  return std::optional(std::move(*batch));
}

std::expected<Delta, StoreError> changes_since(db::Connection& connection, const VersionVector& peer,
                                               const std::optional<DeltaCursor>& resume, std::uint64_t byte_budget,
                                               std::uint32_t most_batches, DeltaMemo* memo) {
  // A resumed delta keeps the target of its first call. A row behind the cursor may have changed
  // since, and a newly loaded vector could claim that change though no batch carries it.
  const VersionVector target = resume ? resume->vector : TRY(load_vector(connection));
  std::optional<DeltaState> state;
  // The kept keys serve only the same peer, the same target and a cursor equal to the last key
  // handled. The position test comes before the index, which would otherwise go below 0.
  if (memo != nullptr && memo->state && resume && memo->state->peer == peer && memo->state->target == target &&
      memo->state->position > 0 && memo->state->keys[memo->state->position - 1] == resume->key) {
    const auto marks = TRY(change_marks(connection));
    if (marks == std::pair{memo->total_changes, memo->data_version})
      state = std::move(memo->state);
  }
  // Emptied on a match too, because a moved-from optional still has a value; a state that did not
  // match is of no more use.
  if (memo != nullptr)
    memo->state.reset();
  if (!state)
    state = TRY(select_changes(connection, peer, target, resume ? std::optional(resume->key) : std::nullopt));
  state->connection = &connection;
  // With a limit of at least 1 and a state that is not finished at this point, a successful call
  // returns at least one batch.
  const std::uint32_t most = std::max<std::uint32_t>(most_batches, 1);
  Delta delta;
  while (delta.batches.size() < most) {
    auto batch = TRY(next_batch(*state, byte_budget));
    if (!batch)
      break;
    const bool last = batch->last;
    delta.batches.push_back(std::move(*batch));
    if (last)
      break;
  }
  delta.remaining = state->keys.size() - state->position;
  // A finished state has nothing left to continue, so only an unfinished one is kept, with the
  // marks that the next call compares.
  if (memo != nullptr && !state->finished) {
    const auto marks = TRY(change_marks(connection));
    memo->total_changes = marks.first;
    memo->data_version = marks.second;
    memo->state = std::move(state);
  }
  return delta;
}

} // namespace tessalytack::sync
