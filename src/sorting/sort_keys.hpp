// The stored sort keys of the bookmarks (title_key, site_key) and their rebuild when the sort
// language or the collation version changes. The keys are valid for the pair of settings
// sort_language and sort_keys; the rebuild changes keys, their indexes and both settings together.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::sorting {

// The version text of the keys this build writes, stored in sort_keys. It names the collation that
// made them, so keys made by another collation are rebuilt rather than mixed with new ones.
[[nodiscard]] const std::string& sort_keys_version();

// One index over a key column, as the schema stores it.
struct SortIndex {
  std::string name;
  std::string sql;
};

// Recomputes title_key and site_key of every row, trashed ones included.
[[nodiscard]] std::expected<void, db::DbError> recompute_sort_keys(db::Connection& connection);

// Reads the rows (name, sql) of a statement over sqlite_master to its end.
[[nodiscard]] std::expected<std::vector<SortIndex>, db::DbError> collect_sort_index_rows(db::Statement& statement);

// Registers the key functions for the tag and, unless the stored keys were made for exactly this
// tag and the current version, rebuilds every key and the two key indexes in one savepoint (a transaction
// of its own unless the caller has one open). Answers
// whether it rebuilt. On a failed rebuild nothing stored changes and the functions go back to the
// stored language, so that keys written later still match the stored ones.
[[nodiscard]] std::expected<bool, db::DbError> ensure_sort_keys(db::Connection& connection, std::string_view tag);

} // namespace tessalytack::sorting
