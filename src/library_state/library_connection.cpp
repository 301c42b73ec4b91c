/*
 * Opens a connection in a fixed order: absolute path, busy timeout, then functions and settings
 * for writing modes only. The first step that fails ends it with its error.
 */
#include "library_state/library_connection.hpp"

#include "base/try.hpp"
#include "db/connection_options.hpp"
#include "library_db/library_functions.hpp"

#include <chrono>

namespace tessalytack::library_state {

std::filesystem::path sqlite_file_path(const std::filesystem::path& path) {
  std::error_code unknown;
  std::filesystem::path absolute = std::filesystem::absolute(path, unknown);
  return unknown ? path : absolute;
}

std::expected<db::Connection, db::DbError> open_library_connection(const std::filesystem::path& path,
                                                                   db::OpenMode mode) {
  db::Connection connection = TRY(db::Connection::open(sqlite_file_path(path), mode));
  // Set before the settings run, because switching the journal mode can meet another connection's
  // lock and should wait for it.
  TRY(db::set_busy_timeout(connection, std::chrono::milliseconds(kBusyTimeoutMs)));
  if (mode == db::OpenMode::ReadOnly)
    return connection;
  TRY(library_db::register_library_functions(connection));
  TRY(connection.execute_batch(kLibraryConnectionSettings));
  return connection;
}

} // namespace tessalytack::library_state
