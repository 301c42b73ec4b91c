#include "db/id_set.hpp"

#include "db/connection.hpp"

#include <sqlite3.h>

#include <algorithm>

namespace tessalytack::db {

namespace {

// The pointer type SQLite checks on both sides of the binding.
constexpr const char* kIdSetPointer = "tessalytack.id_set";

// Called once per row tested, so it stays on the bare C interface: no argument objects, no
// error text, nothing allocated.
void in_id_set(sqlite3_context* context, int, sqlite3_value** values) {
  const auto* set = static_cast<const IdSet*>(sqlite3_value_pointer(values[0], kIdSetPointer));
  const bool held = set != nullptr && sqlite3_value_type(values[1]) == SQLITE_INTEGER &&
                    set->contains(sqlite3_value_int64(values[1]));
  sqlite3_result_int(context, held ? 1 : 0);
}

} // namespace

IdSet::IdSet(std::vector<std::int64_t> ids) : ids_(std::move(ids)) {
  std::erase_if(ids_, [](std::int64_t id) { return id < 0; });
  // A full-text match answers its rowids in ascending order already.
  if (!std::is_sorted(ids_.begin(), ids_.end()))
    std::sort(ids_.begin(), ids_.end());
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  if (ids_.empty())
    return;
  bits_.assign((static_cast<std::uint64_t>(ids_.back()) >> 6) + 1, 0);
  for (const std::int64_t id : ids_) {
    const auto at = static_cast<std::uint64_t>(id);
    bits_[at >> 6] |= std::uint64_t{1} << (at & 63);
  }
}

std::expected<void, DbError> bind_id_set(Statement& statement, int index, const IdSet& set) {
  const int code = sqlite3_bind_pointer(statement.handle(), index, const_cast<IdSet*>(&set), kIdSetPointer, nullptr);
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(sqlite3_db_handle(statement.handle()), code));
  return {};
}

std::expected<void, DbError> register_id_set_function(Connection& connection) {
  const int code = sqlite3_create_function_v2(connection.handle(), "zq_in_id_set", 2, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, in_id_set, nullptr, nullptr, nullptr);
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(connection.handle(), code));
  return {};
}

} // namespace tessalytack::db
