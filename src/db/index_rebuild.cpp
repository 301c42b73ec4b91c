#include "db/index_rebuild.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"

#include <algorithm>
#include <cctype>

namespace tessalytack::db {
namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

bool same_letters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether `sql` has `column` as a whole word. A word that only looks like the column (inside a
// string, say) errs on the side of a rebuild, which is never wrong.
bool names_column(std::string_view sql, std::string_view column) {
  for (std::size_t at = 0; at + column.size() <= sql.size(); ++at) {
    if (!same_letters(sql.substr(at, column.size()), column))
      continue;
    const bool starts = at == 0 || !is_name_char(sql[at - 1]);
    const bool ends = at + column.size() == sql.size() || !is_name_char(sql[at + column.size()]);
    if (starts && ends)
      return true;
  }
  return false;
}

// Only a plain index definition is run again; anything else in its place stays untouched.
bool is_index_definition(std::string_view sql) {
  const auto starts = [&](std::string_view words) {
    return sql.size() >= words.size() && same_letters(sql.substr(0, words.size()), words);
  };
  return starts("CREATE INDEX ") || starts("CREATE UNIQUE INDEX ");
}

std::string quoted_name(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

} // namespace

std::expected<IndexRebuild, DbError> IndexRebuild::drop(Connection& connection, std::string_view table,
                                                        std::span<const std::string_view> columns, std::int64_t rows,
                                                        RebuildRule rule) {
  if (rows < rule.min_rows)
    return IndexRebuild(connection, {});
  // Only sqlite_stat1 is carried over; this SQLite keeps no other statistics table up to date.
  const auto stat_tables = TRY(query_rows(
      connection, "SELECT name FROM sqlite_schema WHERE type='table' AND name LIKE 'sqlite\\_stat%' ESCAPE '\\'",
      column<std::string>(0)));
  if (std::ranges::any_of(stat_tables, [](const std::string& name) { return name != "sqlite_stat1"; }))
    return IndexRebuild(connection, {});
  const bool has_stats = !stat_tables.empty();
  const auto table_rows = TRY(query_value<std::int64_t>(connection, "SELECT count(*) FROM " + quoted_name(table)));
  if (rows * 2 < table_rows)
    return IndexRebuild(connection, {});
  struct Index {
    std::string name, sql;
  };
  // Indexes without a definition belong to a UNIQUE or PRIMARY KEY constraint and cannot go.
  const auto indexes = TRY(query_rows(
      connection, "SELECT name, sql FROM sqlite_schema WHERE type='index' AND tbl_name=?1 AND sql IS NOT NULL",
      [](const Row& row) -> std::expected<Index, DbError> {
        return Index{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
      },
      table));
  std::vector<Dropped> dropped;
  for (const auto& index : indexes) {
    if (!is_index_definition(index.sql) || std::ranges::find(rule.kept, index.name) != rule.kept.end())
      continue;
    if (!columns.empty() && std::ranges::none_of(columns, [&](auto column) { return names_column(index.sql, column); }))
      continue;
    Dropped gone{.table = std::string(table), .name = index.name, .sql = index.sql, .stat = std::nullopt};
    // Dropping an index drops its figures too; they go back with the index.
    if (has_stats)
      gone.stat = TRY(query_optional(connection, "SELECT stat FROM sqlite_stat1 WHERE tbl=?1 AND idx=?2",
                                     column<Value>(0), gone.table, gone.name));
    TRY(connection.execute_batch("DROP INDEX " + quoted_name(index.name)));
    dropped.push_back(std::move(gone));
  }
  return IndexRebuild(connection, std::move(dropped));
}

std::expected<void, DbError> IndexRebuild::build() {
  for (const auto& index : dropped_) {
    // One statement only: the text comes from the file, and a tail after it would run as well.
    Statement statement = TRY(connection_->prepare(index.sql));
    TRY(statement.run());
    if (index.stat)
      TRY(execute(*connection_, "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES (?1, ?2, ?3)", index.table,
                  index.name, *index.stat));
  }
  dropped_.clear();
  return {};
}

} // namespace tessalytack::db
