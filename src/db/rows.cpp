#include "db/rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstring>
#include <string>

namespace tessalytack::db {

namespace {

// Takes ASCII letters, digits and underscores with no leading digit, so a name cannot carry a dot,
// quote, space or argument into the SQL: quick_check passes, quick_check(5) does not.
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

std::expected<std::int64_t, DbError> count_repeated_values(Connection& connection, std::string_view sql) {
  CachedStatement statement = TRY(detail::bound(connection, sql));
  sqlite3_stmt* handle = statement->handle();
  std::string previous;
  int previous_type = SQLITE_NULL;
  std::int64_t run = 0;
  std::int64_t repeated = 0;
  while (TRY(statement->step())) {
    // The type is read before the blob call, which may convert a number to text and leave the type
    // undefined.
    const int type = sqlite3_column_type(handle, 0);
    // sqlite3_column_blob hands text over as it is stored, without conversion.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(handle, 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(handle, 0));
    if (run > 0 && type == previous_type && size == previous.size() &&
        (size == 0 || std::memcmp(bytes, previous.data(), size) == 0)) {
      // Counts a value once, as its run reaches two: a, a, a, b, c, c gives 2. Consecutive NULLs
      // match as well.
      if (++run == 2)
        ++repeated;
      continue;
    }
    // A copy is needed because SQLite's pointer ends with the next step.
    previous.assign(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size);
    previous_type = type;
    run = 1;
  }
  return repeated;
}

std::expected<std::vector<std::int64_t>, DbError> read_count_columns(const Row& row, int last) {
  std::vector<std::int64_t> counts;
  for (int index = 0; index <= last; ++index)
    counts.push_back(TRY(row.get<std::int64_t>(index)));
  return counts;
}

} // namespace tessalytack::db
