// A set of row ids held in memory and tested from SQL: "zq_in_id_set(?, id)" answers 1 when the
// bound set holds the id. A query that has already found its candidate ids (a full-text match)
// tests them this way at the cost of a bit lookup per row, where an IN list would search a
// temporary index for every row. The set crosses into SQL only as a bound pointer, which SQL
// text cannot make or forge.
#pragma once

#include "db/error.hpp"
#include "db/statement.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::db {

class Connection;

class IdSet {
public:
  IdSet() = default;
  // Negative ids are left out: rowids of library tables are positive.
  explicit IdSet(std::vector<std::int64_t> ids);

  [[nodiscard]] bool contains(std::int64_t id) const {
    const auto at = static_cast<std::uint64_t>(id);
    return id >= 0 && (at >> 6) < bits_.size() && ((bits_[at >> 6] >> (at & 63)) & 1) != 0;
  }
  // The ids in ascending order without repeats.
  [[nodiscard]] const std::vector<std::int64_t>& ids() const { return ids_; }
  [[nodiscard]] std::size_t size() const { return ids_.size(); }
  // The list of ids, handed over for reuse (see keep_spare_ids); the set is empty after.
  [[nodiscard]] std::vector<std::int64_t> release_ids() {
    bits_.clear();
    return std::exchange(ids_, {});
  }

private:
  std::vector<std::int64_t> ids_;
  std::vector<std::uint64_t> bits_;
};

// What remembered_id_set() and remembered_value() keep on one connection, each value under its
// key with the state of the database it was read in.
struct IdSetMemo {
  struct Entry {
    std::string key;
    std::int64_t own_changes = 0;
    std::int64_t data_version = 0;
    std::shared_ptr<const void> value;
  };
  std::vector<Entry> entries;
  // The bookmarks the upkeep triggers saw written on this connection (zq_index_now notes each,
  // running or paused), for values that can be brought up to date row by row.
  struct Touched {
    std::mutex mutex;
    std::vector<std::int64_t> ids;
    // More ids than are worth keeping were noted: everything counts as touched.
    bool overflow = false;
  };
  std::shared_ptr<Touched> touched = std::make_shared<Touched>();
  // An empty list with room for ids, handed from one search to the next (take_spare_ids).
  std::vector<std::int64_t> spare_ids;
  // Reads of values that other threads do, each under its value's key until it is taken in.
  std::vector<std::pair<std::string, std::shared_ptr<void>>> under_way;
};

// An empty list with the room of the largest one kept by keep_spare_ids() on this connection. A
// search whose matches are nearly every bookmark fills a list of all their ids; each thread that
// runs the connection's work allocates from memory of its own, so a fresh list would be memory
// that every thread touches for the first time, page by page, where this one is already in use.
[[nodiscard]] std::vector<std::int64_t> take_spare_ids(Connection& connection);
// Keeps `ids` emptied for the next take_spare_ids(), unless the list kept has more room already.
// At most one list stays, as long as the largest search's matches, until the connection closes.
void keep_spare_ids(Connection& connection, std::vector<std::int64_t> ids);

// The ids noted since the last call, or nothing when too many were.
[[nodiscard]] std::optional<std::vector<std::int64_t>> take_touched_ids(Connection& connection);

// What remembered_value() calls when only this connection has written since the kept value was
// read: the kept value, to be brought up to date (a fresh read is always right too).
using RefreshValue =
    std::function<std::expected<std::shared_ptr<const void>, DbError>(const std::shared_ptr<const void>&)>;

// A value read from the database by `read`, kept on the connection under `key` by the rule of
// remembered_id_set(): read again once the database may have changed, never kept inside a
// transaction. With `refresh`, a value that only this connection's writes have aged is handed to
// it instead of being read again.
[[nodiscard]] std::expected<std::shared_ptr<const void>, DbError>
remembered_value(Connection& connection, std::string_view key,
                 const std::function<std::expected<std::shared_ptr<const void>, DbError>()>& read,
                 const RefreshValue& refresh = nullptr);

// Whether a value is kept under `key` on the connection, however old.
[[nodiscard]] bool has_remembered(Connection& connection, std::string_view key);

// The state of the database that a read starting now sees, as remembered_value() keeps it.
struct ReadStamp {
  std::int64_t own_changes = 0;
  std::int64_t data_version = 0;
};
// Taken before the read starts (the order of remembered_value()); outside a transaction.
[[nodiscard]] std::expected<ReadStamp, DbError> read_stamp(Connection& connection);
// Keeps `value` under `key` as read at `stamp` (by readers of their own on the same file, say),
// so that remembered_value() later ages it from there as if it had read it itself.
void remember_value(Connection& connection, std::string_view key, ReadStamp stamp, std::shared_ptr<const void> value);

// Forgets every value kept on the connection, the reads under way and the bookmarks noted as
// written: for when the database's content is replaced under the connection (a copy restored
// over it), which neither count that remembered_value() watches sees.
void forget_remembered(Connection& connection);

// A read for `key` that other threads do, left on the connection for whoever needs the value
// first; null when none is. set_under_way() with null forgets it.
[[nodiscard]] std::shared_ptr<void> under_way(Connection& connection, std::string_view key);
void set_under_way(Connection& connection, std::string_view key, std::shared_ptr<void> work);

// The ids that `sql` answers: a fixed statement without parameters whose first column is an
// integer. The set is kept on the connection and read again only when the database may have
// changed since: when this connection has written (its change count moved) or another one has
// committed (PRAGMA data_version moved). Inside a transaction it is read afresh and not kept,
// since a rollback takes writes back without moving either count.
[[nodiscard]] std::expected<std::shared_ptr<const IdSet>, DbError> remembered_id_set(Connection& connection,
                                                                                     std::string_view sql);

// Binds `set` as parameter `index` for zq_in_id_set. The set must outlive the statement's run
// (or its next bind or reset).
[[nodiscard]] std::expected<void, DbError> bind_id_set(Statement& statement, int index, const IdSet& set);

// Registers zq_in_id_set(set, id): 1 when `set` is a bound IdSet holding the integer `id`,
// otherwise 0. Usable only in statements the program writes itself, not in triggers or views.
[[nodiscard]] std::expected<void, DbError> register_id_set_function(Connection& connection);

} // namespace tessalytack::db
