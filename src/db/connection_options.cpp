#include "db/connection_options.hpp"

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

void release_cache_memory(Connection& connection) { sqlite3_db_release_memory(connection.handle()); }

} // namespace tessalytack::db
