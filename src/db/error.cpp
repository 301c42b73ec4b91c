#include "db/error.hpp"

#include <sqlite3.h>

namespace tessalytack::db {

DbError DbError::from_sqlite(sqlite3* handle, int code) {
  // The connection's message belongs to the last call; without a handle only the code is known.
  std::string message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  return {DbErrorKind::Sqlite, code, std::move(message)};
}

} // namespace tessalytack::db
