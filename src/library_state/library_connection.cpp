#include "library_state/library_connection.hpp"

#include "base/try.hpp"
#include "db/library_functions.hpp"

#include <sqlite3.h>

namespace tessalytack::library_state {

std::filesystem::path sqlite_file_path(const std::filesystem::path& path) {
  std::error_code unknown;
  std::filesystem::path absolute = std::filesystem::absolute(path, unknown);
  return unknown ? path : absolute;
}

std::expected<db::Connection, db::DbError> open_library_connection(const std::filesystem::path& path,
                                                                   db::OpenMode mode) {
  db::Connection connection = TRY(db::Connection::open(sqlite_file_path(path), mode));
  if (const int code = sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs); code != SQLITE_OK)
    return std::unexpected(db::DbError::from_sqlite(connection.handle(), code));
  if (mode == db::OpenMode::ReadOnly)
    return connection;
  TRY(db::register_library_functions(connection));
  TRY(connection.execute_batch(kLibraryConnectionSettings));
  return connection;
}

} // namespace tessalytack::library_state
