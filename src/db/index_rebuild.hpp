// Rebuilding a table's indexes around a change that rewrites most of its rows. Used by the
// thread that holds the connection, inside the change's own transaction.
#pragma once

#include "db/connection.hpp"
#include "db/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessalytack::db {

// When a change writes most rows of a table, keeping every index up to date row by row costs
// one search per row in each index: a trash of 100,000 bookmarks makes a million of them in ten
// indexes. Dropping the indexes the change touches and building them again afterwards reads the
// table once per index and sorts, a fraction of that. The definitions are the stored ones, run
// again word for word, so the schema is the same text afterwards; and all of it runs in the
// change's transaction, so a failure anywhere rolls the indexes back with the change.
struct RebuildRule {
  // Smaller changes always keep their indexes up to date as they go, so everyday edits never
  // touch the schema.
  std::int64_t min_rows = 10'000;
  // Indexes, by name, that the change's rows never enter: partial ones whose condition no written
  // row meets. They stay, since the upkeep row by row only tests the condition, and building one
  // again would read the whole table for nothing.
  std::span<const std::string_view> kept = {};
};

class IndexRebuild {
public:
  // Drops the indexes of `table` whose definition names one of `columns` (every index that has a
  // definition when `columns` is empty) if the change writes at least the rule's rows and at
  // least half the table's rows; below that the upkeep row by row is the cheaper. The indexes'
  // sqlite_stat1 figures are kept and put back; a file with other statistics tables keeps its
  // indexes.
  [[nodiscard]] static std::expected<IndexRebuild, DbError> drop(Connection& connection, std::string_view table,
                                                                 std::span<const std::string_view> columns,
                                                                 std::int64_t rows, RebuildRule rule = {});
  // Builds the dropped indexes again; call once, after the change and before the commit.
  [[nodiscard]] std::expected<void, DbError> build();

  [[nodiscard]] std::size_t dropped() const { return dropped_.size(); }

private:
  struct Dropped {
    std::string table, name, sql;
    // Its sqlite_stat1 figures, if it had any.
    std::optional<Value> stat;
  };
  IndexRebuild(Connection& connection, std::vector<Dropped> dropped)
      : connection_(&connection), dropped_(std::move(dropped)) {}
  Connection* connection_;
  std::vector<Dropped> dropped_;
};

// Runs `change` (answering std::expected) between dropping and building the indexes it touches.
template <typename Change>
auto with_indexes_rebuilt(Connection& connection, std::string_view table, std::span<const std::string_view> columns,
                          std::int64_t rows, Change&& change, RebuildRule rule = {}) -> std::invoke_result_t<Change&> {
  auto rebuild = IndexRebuild::drop(connection, table, columns, rows, rule);
  if (!rebuild)
    return std::unexpected(std::move(rebuild).error());
  auto result = change();
  if (!result)
    return result;
  if (auto built = rebuild->build(); !built)
    return std::unexpected(std::move(built).error());
  return result;
}

} // namespace tessalytack::db
