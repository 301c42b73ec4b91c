/*
 * Prepares collections for export in two steps. A query builds the records, replacing the parent's
 * row id with its uid and the position key with a plain number. The path texts are then built from
 * such records alone, without the database, by following parent uids upward.
 */
#include "library/collections/collections_for_export.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"

#include <algorithm>
#include <unordered_map>

namespace tessalytack::library {

std::expected<std::vector<records::JsonCollection>, db::DbError> collections_for_export(db::Connection& connection) {
  // Ranks start at 1, hence the "- 1", and the id settles equal keys. Unplaced rows get a
  // partition of their own, because NULL sorts first in SQLite and they would otherwise push up
  // the numbers of placed siblings. The left join keeps collections without a parent, and one
  // whose parent row is gone is exported with none.
  return db::query_rows(
      connection,
      "SELECT c.uid, c.name, c.color, c.icon, c.created_at,\n"
      "CASE WHEN c.position_key IS NOT NULL THEN rank() OVER (PARTITION BY c.parent_id, c.position_key IS NULL "
      "ORDER BY c.position_key, c.id) - 1 END,\n"
      "p.uid\n"
      "FROM collections c LEFT JOIN collections p ON p.id = c.parent_id\n"
      "ORDER BY c.name COLLATE NOCASE, c.id",
      [](const db::Row& row) -> std::expected<records::JsonCollection, db::DbError> {
        records::JsonCollection collection;
        collection.uid = TRY(row.get<std::string>(0));
        collection.name = TRY(row.get<std::string>(1));
        collection.color = TRY(row.get<std::optional<std::string>>(2));
        collection.icon = TRY(row.get<std::optional<std::string>>(3));
        collection.created_at = TRY(row.get<std::string>(4));
        collection.position = TRY(row.get<std::optional<std::int64_t>>(5));
        collection.parent = TRY(row.get<std::optional<std::string>>(6));
        return collection;
      });
}

std::map<std::string, std::string> collection_path(std::span<const records::JsonCollection> collections) {
  // Holds views and pointers into `collections`, so the records must stay unchanged while the
  // paths are built.
  std::unordered_map<std::string_view, const records::JsonCollection*> by_uid;
  for (const records::JsonCollection& collection : collections)
    by_uid.emplace(collection.uid, &collection);

  std::map<std::string, std::string> paths;
  for (const records::JsonCollection& start : collections) {
    std::vector<std::string_view> names{start.name};
    const records::JsonCollection* current = &start;
    // The step limit ends a walk caught in a loop that does not pass through the start.
    for (std::size_t steps = 0; steps < collections.size() && current->parent; ++steps) {
      // Meeting the start again ends the walk: if A and B are each other's parent, the path of A
      // is "B › A".
      const auto found = by_uid.find(*current->parent);
      if (found == by_uid.end() || found->second == &start)
        break;
      current = found->second;
      names.push_back(current->name);
    }
    std::string path;
    // Names were gathered from the bottom up, so they are joined in reverse: "Rust", "Code"
    // becomes "Code › Rust".
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (name != names.rbegin())
        path += " \u203A ";
      path += *name;
    }
    paths[start.uid] = std::move(path);
  }
  return paths;
}

} // namespace tessalytack::library
