/*
 * Builds sorted id lists with a bitmap beside them, lets SQL test rows against the bitmap, and
 * keeps values read from the database on their connection. A ReadStamp decides whether a kept
 * value still holds: remembered_value() takes a fresh one, compares it with the entry's, then
 * answers the kept value, refreshes it or reads again. remembered_id_set() is that path with the
 * SQL text as key. The state shared between calls sits in the connection's one IdSetMemo.
 */
#include "db/id_set.hpp"

#include "base/try.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tessalytack::db {

namespace {

// The pointer type SQLite checks on both sides of the binding.
constexpr const char* kIdSetPointer = "tessalytack.id_set";

// Called once per row tested, so it stays on the bare C interface: no argument objects, no
// error text, nothing allocated.
void in_id_set(sqlite3_context* context, int, sqlite3_value** values) {
  // Null unless the argument was bound as a pointer of this type, so a number or text in its place
  // answers 0.
  const auto* set = static_cast<const IdSet*>(sqlite3_value_pointer(values[0], kIdSetPointer));
  const bool held = set != nullptr && sqlite3_value_type(values[1]) == SQLITE_INTEGER &&
                    set->contains(sqlite3_value_int64(values[1]));
  sqlite3_result_int(context, held ? 1 : 0);
}

} // namespace

IdSet::IdSet(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {
  // Has to come before the bitmap: cast to unsigned, a negative id would become an enormous word
  // index.
  std::erase_if(ids_, [](std::int64_t id) { return id < 0; });
  // A full-text match answers its rowids in ascending order already.
  if (!std::is_sorted(ids_.begin(), ids_.end()))
    std::sort(ids_.begin(), ids_.end());
  // Needs the sorted order, since unique() only drops neighbours.
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  if (ids_.empty())
    return;
  // One 64-bit word per 64 ids up to the largest, so memory follows the largest id, not the count.
  // Ids 3 and 70 need (70 >> 6) + 1 = 2 words, and 70 becomes bit 70 & 63 = 6 of word 1.
  bits_.assign((static_cast<std::uint64_t>(ids_.back()) >> 6) + 1, 0);
  for (const std::int64_t id : ids_) {
    const auto at = static_cast<std::uint64_t>(id);
    bits_[at >> 6] |= std::uint64_t{1} << (at & 63);
  }
}

std::expected<void, DbError> bind_id_set(Statement& statement, int index, const IdSet& set) {
  // The null destructor leaves ownership with the caller. The cast only satisfies the C signature;
  // in_id_set() reads the set as const.
  const int code = sqlite3_bind_pointer(statement.handle(), index, const_cast<IdSet*>(&set), kIdSetPointer, nullptr);
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(sqlite3_db_handle(statement.handle()), code));
  return {};
}

IdSetMemo& Connection::id_set_memo() {
  if (!id_sets_)
    id_sets_ = std::make_unique<IdSetMemo>();
  return *id_sets_;
}

std::expected<ReadStamp, DbError> read_stamp(Connection& connection) {
  // data_version does not move for this connection's own commits, so the change count has to cover
  // those.
  return ReadStamp{.own_changes = connection.total_changes(),
                   .data_version = TRY(query_value<std::int64_t>(connection, "PRAGMA data_version"))};
}

void remember_value(Connection& connection, std::string_view key, ReadStamp stamp, std::shared_ptr<const void> value) {
  auto& entries = connection.id_set_memo().entries;
  IdSetMemo::Entry fresh{.key = std::string(key),
                         .own_changes = stamp.own_changes,
                         .data_version = stamp.data_version,
                         .value = std::move(value)};
  // Replacing in place keeps one entry per key.
  if (auto entry = std::ranges::find(entries, key, &IdSetMemo::Entry::key); entry != entries.end())
    *entry = std::move(fresh);
  else
    entries.push_back(std::move(fresh));
}

std::expected<std::shared_ptr<const void>, DbError>
remembered_value(Connection& connection, std::string_view key,
                 const std::function<std::expected<std::shared_ptr<const void>, DbError>()>& read,
                 const RefreshValue& refresh) {
  if (connection.in_transaction())
    return read();
  // The state is taken before the read: a commit of another connection in between then only
  // costs one read too many, where the other order could keep a value older than its state.
  const ReadStamp stamp = TRY(read_stamp(connection));
  auto& entries = connection.id_set_memo().entries;
  const auto entry = std::ranges::find(entries, key, &IdSetMemo::Entry::key);
  if (entry != entries.end() && entry->own_changes == stamp.own_changes && entry->data_version == stamp.data_version)
    return entry->value;
  // With an entry stamped (10, 4), a stamp of (12, 4) allows a refresh, while (12, 5) forces a
  // full read.
  const bool only_own = entry != entries.end() && entry->data_version == stamp.data_version && refresh;
  std::shared_ptr<const void> value = only_own ? TRY(refresh(entry->value)) : TRY(read());
  // The key is looked up anew here, because a callback that stored a value itself could have
  // invalidated `entry`. A failed callback leaves the old entry and its stamp in place.
  remember_value(connection, key, stamp, value);
  return value;
}

bool has_remembered(Connection& connection, std::string_view key) {
  const auto& entries = connection.id_set_memo().entries;
  return std::ranges::find(entries, key, &IdSetMemo::Entry::key) != entries.end();
}

void forget_remembered(Connection& connection) {
  IdSetMemo& memo = connection.id_set_memo();
  memo.entries.clear();
  memo.under_way.clear();
  // Whatever was noted concerns the content that went.
  (void)take_touched_ids(connection);
}

std::shared_ptr<void> under_way(Connection& connection, std::string_view key) {
  const auto& reads = connection.id_set_memo().under_way;
  const auto read = std::ranges::find(reads, key, &std::pair<std::string, std::shared_ptr<void>>::first);
  return read == reads.end() ? nullptr : read->second;
}

void set_under_way(Connection& connection, std::string_view key, std::shared_ptr<void> work) {
  auto& reads = connection.id_set_memo().under_way;
  // Erasing first keeps one read per key and is all that a null `work` needs.
  std::erase_if(reads, [&](const auto& read) { return read.first == key; });
  if (work)
    reads.emplace_back(std::string(key), std::move(work));
}

std::optional<std::vector<std::int64_t>> take_touched_ids(Connection& connection) {
  IdSetMemo::Touched& touched = *connection.id_set_memo().touched;
  const std::scoped_lock lock(touched.mutex);
  // List and flag are reset under one lock, so an id noted meanwhile falls into the next batch.
  std::vector<std::int64_t> ids = std::exchange(touched.ids, {});
  if (std::exchange(touched.overflow, false))
    return std::nullopt;
  return ids;
}

std::vector<std::int64_t> take_spare_ids(Connection& connection) {
  // A second take before the list is given back gets one without room.
  return std::exchange(connection.id_set_memo().spare_ids, {});
}

void keep_spare_ids(Connection& connection, std::vector<std::int64_t> ids) {
  std::vector<std::int64_t>& spare = connection.id_set_memo().spare_ids;
  if (ids.capacity() <= spare.capacity())
    return;
  // clear() keeps the capacity, which the move then hands over.
  ids.clear();
  spare = std::move(ids);
}

std::expected<std::shared_ptr<const IdSet>, DbError> remembered_id_set(Connection& connection, std::string_view sql) {
  const std::shared_ptr<const void> set =
      TRY(remembered_value(connection, sql, [&]() -> std::expected<std::shared_ptr<const void>, DbError> {
        return std::make_shared<const IdSet>(TRY(query_rows(connection, sql, column<std::int64_t>(0))));
      }));
  // Entries carry no type, so this cast relies on no other caller keeping another type under the
  // same SQL text.
  return std::static_pointer_cast<const IdSet>(set);
}

std::expected<void, DbError> register_id_set_function(Connection& connection) {
  // The fixed count of two lets in_id_set() read both values without checking how many came.
  const int code = sqlite3_create_function_v2(connection.handle(), "zq_in_id_set", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, in_id_set, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(connection.handle(), code));
  return {};
}

} // namespace tessalytack::db
