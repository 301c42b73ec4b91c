/*
 * Moves sync state between SQLite rows and the protocol's types, with each database failure
 * passing through from_db into a StoreError. Replica uuids are stored once in sync_origins and
 * clocks refer to them by row id, so callers load an OriginMap first, then use origin_id on the
 * way in and clock_of_row on the way out. Clock rows are sparse: field -1 answers for a field
 * without a row of its own, which lets replace_record_clocks leave rows out and obliges
 * field_clock to fall back. Several functions run more than one statement without a savepoint, so
 * undoing a half-done one is the caller's job.
 */
#include "sync/store/store.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace tessalytack::sync {

namespace {

// SQLite integers are signed, so unsigned values are stored by their bit pattern and cast back on
// reading: the largest 64-bit value is stored as -1 and comes back unchanged.
std::int64_t bits(std::uint64_t value) { return static_cast<std::int64_t>(value); }

// Expects hlc, origin and counter side by side, in that order, from column `first`: record_clocks
// passes 1 because its column 0 is the field, field_clock passes 0. All three are integers, so a
// query with swapped columns would give wrong clocks without an error.
std::expected<RowClock, db::DbError> row_clock_at(const db::Row& row, int first) {
  const std::int64_t hlc = TRY(row.get<std::int64_t>(first));
  const std::int64_t origin = TRY(row.get<std::int64_t>(first + 1));
  const std::int64_t counter = TRY(row.get<std::int64_t>(first + 2));
  return RowClock{static_cast<std::uint64_t>(hlc), origin, static_cast<std::uint64_t>(counter)};
}

} // namespace

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  // Version-4 ids are random already; two halves folded are enough.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, id.bytes.data(), 8);
  std::memcpy(&low, id.bytes.data() + 8, 8);
  // Multiplying one half keeps the fold from being symmetric: with a plain xor, an id with equal
  // halves would hash to 0 and swapped halves would collide. The halves are read in the machine's
  // byte order, so the value is for in-memory maps and not for storing.
  return static_cast<std::size_t>(high ^ (low * 0x9e3779b97f4a7c15ULL));
}

std::expected<Uuid, StoreError> parse_uid(std::string_view text) {
  auto id = Uuid::parse(text);
  // Text that does not parse counts as damage and stops the whole operation: one bad row in
  // sync_origins makes load_origins fail rather than skip it.
  if (!id)
    return std::unexpected(StoreError{Damaged{fmt::format("uid {}: {}", text, id.error())}});
  return *id;
}

std::expected<OriginMap, StoreError> load_origins(db::Connection& connection) {
  using Pair = std::pair<std::int64_t, std::string>;
  const auto rows = TRY(from_db(db::query_rows(
      connection, "SELECT id, origin FROM sync_origins", [](const db::Row& row) -> std::expected<Pair, db::DbError> {
        return Pair{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      })));
  // The map is a snapshot. Origins added afterwards reach it only through origin_id called with
  // this same map.
  OriginMap origins;
  origins.ids.reserve(rows.size());
  origins.replicas.reserve(rows.size());
  for (const auto& [id, text] : rows) {
    const Uuid replica = TRY(parse_uid(text));
    origins.ids.emplace(replica, id);
    origins.replicas.emplace(id, replica);
  }
  return origins;
}

std::expected<std::int64_t, StoreError> origin_id(OriginMap& origins, db::Connection& connection, const Uuid& replica) {
  if (const auto found = origins.ids.find(replica); found != origins.ids.end())
    return found->second;
  const std::string text = replica.text();
  // A replica missing from the map may still have a row, added after the map was loaded, and OR
  // IGNORE lets that pass. The id is then selected by text, because an ignored insert leaves
  // SQLite's last insert id at some earlier row.
  TRY(from_db(db::execute(connection, "INSERT OR IGNORE INTO sync_origins (origin) VALUES (?1)", text)));
  const std::int64_t id =
      TRY(from_db(db::query_value<std::int64_t>(connection, "SELECT id FROM sync_origins WHERE origin = ?1", text)));
  // Both directions are filled so that clock_of_row can resolve the new id at once. If the caller
  // rolls back the insert, the map still holds the id and must be dropped with it.
  origins.ids.emplace(replica, id);
  origins.replicas.emplace(id, replica);
  return id;
}

std::expected<Clock, StoreError> clock_of_row(const OriginMap& origins, const RowClock& row) {
  const auto found = origins.replicas.find(row.origin);
  if (found == origins.replicas.end())
    return std::unexpected(StoreError{Damaged{fmt::format("no replica {}", row.origin)}});
  return Clock{row.hlc, found->second, row.counter};
}

std::expected<VersionVector, StoreError> load_vector(db::Connection& connection) {
  using Pair = std::pair<std::string, std::int64_t>;
  // A replica whose counter is 0, as turn_on_sync first writes it, is still an entry of the
  // vector. The inner join gives no entry for a vector row whose origin id has no sync_origins
  // row.
  const auto rows = TRY(from_db(
      db::query_rows(connection, "SELECT o.origin, v.counter FROM sync_vector v JOIN sync_origins o ON o.id = v.origin",
                     [](const db::Row& row) -> std::expected<Pair, db::DbError> {
                       return Pair{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1))};
                     })));
  VersionVector vector;
  for (const auto& [text, counter] : rows)
    vector[TRY(parse_uid(text))] = static_cast<std::uint64_t>(counter);
  return vector;
}

std::expected<void, StoreError> store_vector_merge(db::Connection& connection, const VersionVector& vector) {
  OriginMap origins = TRY(load_origins(connection));
  for (const auto& [replica, counter] : vector) {
    const std::int64_t origin = TRY(origin_id(origins, connection, replica));
    // The two-argument max compares the stored counter with the given one: 7 stored and 5 given
    // stays 7, 9 given becomes 9. Replicas that `vector` does not name keep their rows untouched.
    TRY(from_db(db::execute(connection,
                            "INSERT INTO sync_vector (origin, counter) VALUES (?1, ?2)\n"
                            "ON CONFLICT DO UPDATE SET counter = max(counter, excluded.counter)",
                            origin, bits(counter))));
  }
  return {};
}

std::expected<std::map<std::int64_t, RowClock>, StoreError> record_clocks(db::Connection& connection,
                                                                          std::int64_t entity, std::int64_t row) {
  auto statement = TRY(from_db(
      connection.prepare_cached("SELECT field, hlc, origin, counter FROM sync_clock WHERE entity = ?1 AND row = ?2")));
  TRY(from_db(statement->bind_all(entity, row)));
  // The query needs no ORDER BY, since the map sorts by field and -1 is below the column numbers
  // and tag ids used as fields.
  std::map<std::int64_t, RowClock> clocks;
  while (TRY(from_db(statement->step()))) {
    const db::Row current = statement->row();
    const std::int64_t field = TRY(from_db(current.get<std::int64_t>(0)));
    clocks.emplace(field, TRY(from_db(row_clock_at(current, 1))));
  }
  return clocks;
}

std::expected<std::optional<RowClock>, StoreError> field_clock(db::Connection& connection, std::int64_t entity,
                                                               std::int64_t row, std::int64_t field) {
  // At most two rows match, and descending order puts the field's own clock ahead of -1. For field
  // 2, rows 2 and -1 give the clock of 2; with only -1 stored, that one is answered.
  return from_db(db::query_optional(
      connection,
      "SELECT hlc, origin, counter FROM sync_clock\n"
      "WHERE entity = ?1 AND row = ?2 AND field IN (?3, -1) ORDER BY field DESC LIMIT 1",
      [](const db::Row& r) { return row_clock_at(r, 0); }, entity, row, field));
}

// Overwrites without comparing, unlike store_vector_merge: an older clock replaces a newer one, so
// the caller must have decided which wins.
std::expected<void, StoreError> upsert_clock(db::Connection& connection, std::int64_t entity, std::int64_t row,
                                             std::int64_t field, const RowClock& clock) {
  TRY(from_db(db::execute(connection,
                          "INSERT INTO sync_clock (entity, row, field, hlc, origin, counter) VALUES (?1, ?2, ?3, ?4, "
                          "?5, ?6)\n"
                          "ON CONFLICT DO UPDATE SET hlc = excluded.hlc, origin = excluded.origin, counter = "
                          "excluded.counter",
                          entity, row, field, bits(clock.hlc), clock.origin, bits(clock.counter))));
  return {};
}

std::expected<void, StoreError> replace_record_clocks(db::Connection& connection, std::int64_t entity, std::int64_t row,
                                                      const std::vector<std::pair<std::int64_t, RowClock>>& fields) {
  // The old rows must go first: a leftover row of a field that now shares the common clock would
  // win over the new -1 row in field_clock.
  TRY(from_db(db::execute(connection, "DELETE FROM sync_clock WHERE entity = ?1 AND row = ?2", entity, row)));
  // Also guards the choice below, which dereferences the largest element and needs at least one.
  if (fields.empty())
    return {};
  std::map<RowClock, std::size_t> counts;
  for (const auto& [field, clock] : fields)
    ++counts[clock];
  // The most carried clock; among equals the larger hlc, origin, counter (RowClock's own order),
  // so the choice does not depend on the order of the list.
  const auto chosen = std::ranges::max_element(counts, [](const auto& a, const auto& b) {
                        return a.second != b.second ? a.second < b.second : a.first < b.first;
                      })->first;
  // With clock A on three fields and B on one, A is written as -1 and B gets its own row: two rows
  // for four fields. A field left out of the list will also read as A, so the list has to cover
  // the fields whose clocks differ.
  TRY(upsert_clock(connection, entity, row, -1, chosen));
  for (const auto& [field, clock] : fields)
    if (clock != chosen)
      TRY(upsert_clock(connection, entity, row, field, clock));
  return {};
}

std::expected<void, StoreError> upsert_tombstone(db::Connection& connection, const RecordTable& table, const Uuid& uid,
                                                 const RowClock& clock, const std::optional<Uuid>& merged_into,
                                                 std::string_view deleted_at) {
  // None is stored as NULL, and merged_into is among the columns replaced on conflict, so passing
  // none clears an earlier merge target.
  const std::optional<std::string> merged = merged_into ? std::optional(merged_into->text()) : std::nullopt;
  // A new row takes `deleted_at` for purged_at as well. The conflict is on uid alone, so a uid has
  // one tombstone whatever its kind.
  TRY(from_db(db::execute(connection,
                          "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter, "
                          "merged_into)\n"
                          "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7)\n"
                          "ON CONFLICT (uid) DO UPDATE SET hlc = excluded.hlc, origin = excluded.origin,\n"
                          "counter = excluded.counter, merged_into = excluded.merged_into",
                          uid.text(), table.word, deleted_at, bits(clock.hlc), clock.origin, bits(clock.counter),
                          merged)));
  return {};
}

std::expected<std::optional<TombstoneState>, StoreError> read_tombstone(db::Connection& connection, const Uuid& uid) {
  struct Stored {
    std::optional<std::int64_t> hlc, origin, counter;
    std::optional<std::string> merged_into;
  };
  const auto stored = TRY(from_db(db::query_optional(
      connection, "SELECT hlc, origin, counter, merged_into FROM tombstones WHERE uid = ?1",
      [](const db::Row& row) -> std::expected<Stored, db::DbError> {
        return Stored{TRY(row.get<std::optional<std::int64_t>>(0)), TRY(row.get<std::optional<std::int64_t>>(1)),
                      TRY(row.get<std::optional<std::int64_t>>(2)), TRY(row.get<std::optional<std::string>>(3))};
      },
      uid.text())));
  // None means there is no tombstone at all; a state with an empty clock means there is one that
  // has not been stamped yet, as baseline finds them.
  if (!stored)
    return std::nullopt;
  TombstoneState state;
  if (stored->hlc && stored->origin && stored->counter)
    state.clock = RowClock{static_cast<std::uint64_t>(*stored->hlc), *stored->origin,
                           static_cast<std::uint64_t>(*stored->counter)};
  if (stored->merged_into)
    state.merged_into = TRY(parse_uid(*stored->merged_into));
  return state;
}

std::expected<std::optional<std::int64_t>, StoreError> row_of_uid(db::Connection& connection, const RecordTable& table,
                                                                  const Uuid& uid) {
  // A table name cannot be a bound parameter, so it is formatted in from the RecordTable, while
  // the uid is bound.
  const std::string sql = fmt::format("SELECT id FROM {} WHERE uid = ?1", table.table);
  return from_db(db::query_optional(connection, sql, db::column<std::int64_t>(0), uid.text()));
}

std::expected<std::optional<Uuid>, StoreError> uid_of_row(db::Connection& connection, const RecordTable& table,
                                                          std::int64_t row) {
  const std::string sql = fmt::format("SELECT uid FROM {} WHERE id = ?1", table.table);
  const auto text = TRY(from_db(db::query_optional(connection, sql, db::column<std::string>(0), row)));
  // A missing row is an ordinary answer; only a uid that is there and does not parse is Damaged.
  if (!text)
    return std::nullopt;
  return TRY(parse_uid(*text));
}

std::expected<bool, StoreError> link_exists(db::Connection& connection, std::int64_t bookmark, std::int64_t tag) {
  return from_db(db::query_value<bool>(
      connection, "SELECT EXISTS (SELECT 1 FROM bookmark_tags WHERE bookmark_id = ?1 AND tag_id = ?2)", bookmark, tag));
}

std::expected<void, StoreError> set_link(db::Connection& connection, std::int64_t bookmark, std::int64_t tag,
                                         bool present) {
  if (present)
    TRY(from_db(db::execute(connection, "INSERT OR IGNORE INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2)",
                            bookmark, tag)));
  else
    TRY(from_db(
        db::execute(connection, "DELETE FROM bookmark_tags WHERE bookmark_id = ?1 AND tag_id = ?2", bookmark, tag)));
  return {};
}

} // namespace tessalytack::sync
