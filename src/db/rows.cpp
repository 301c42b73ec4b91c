#include "db/rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tessalytack::db {

namespace {

bool is_identifier(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9'))
      return false;
  }
  return !(name.front() >= '0' && name.front() <= '9');
}

} // namespace

std::expected<std::string, DbError> pragma_text(std::string_view pragma, std::optional<std::string_view> schema) {
  if (!is_identifier(pragma) || (schema && !is_identifier(*schema)))
    return std::unexpected(DbError::from_sqlite(SQLITE_MISUSE, fmt::format("not a pragma name: {}", pragma)));
  if (schema)
    return fmt::format("PRAGMA {}.{}", *schema, pragma);
  return fmt::format("PRAGMA {}", pragma);
}

std::expected<std::vector<std::string>, DbError> collect_rows(Connection& connection, std::string_view sql) {
  return query_rows(connection, sql, column<std::string>(0));
}

std::expected<std::vector<std::int64_t>, DbError> read_count_columns(const Row& row, int last) {
  std::vector<std::int64_t> counts;
  for (int index = 0; index <= last; ++index)
    counts.push_back(TRY(row.get<std::int64_t>(index)));
  return counts;
}

} // namespace tessalytack::db
