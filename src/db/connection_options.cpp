#include "db/connection_options.hpp"

#include "db/rows.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace tessalytack::db {

std::expected<void, DbError> set_busy_timeout(Connection& connection, std::chrono::milliseconds wait) {
  if (const int code = sqlite3_busy_timeout(connection.handle(), static_cast<int>(wait.count())); code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(connection.handle(), code));
  return {};
}

std::optional<std::filesystem::path> main_file(Connection& connection) {
  const char* file = sqlite3_db_filename(connection.handle(), "main");
  if (file == nullptr || *file == '\0')
    return std::nullopt;
  return std::filesystem::path(file);
}

void release_cache_memory(Connection& connection, std::int64_t keep_kib) {
  if (keep_kib <= 0) {
    sqlite3_db_release_memory(connection.handle());
    return;
  }
  int used = 0;
  int highest = 0;
  if (sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0) != SQLITE_OK ||
      used <= keep_kib * 1024)
    return;
  // A smaller limit makes the cache drop its least lately used pages down to it at once; the
  // usual limit then comes back without taking any memory.
  auto usual = query_value<std::int64_t>(connection, "PRAGMA cache_size");
  if (!usual)
    return;
  if (connection.execute_batch(fmt::format("PRAGMA cache_size = -{};", keep_kib)))
    (void)connection.execute_batch(fmt::format("PRAGMA cache_size = {};", *usual));
}

} // namespace tessalytack::db
