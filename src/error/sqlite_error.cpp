#include "error/sqlite_error.hpp"

#include <sqlite3.h>

namespace tessalytack::error {

ErrorCode error_code_for(const db::DbError& error) {
  switch (error.kind) {
  case db::DbErrorKind::NoRows:
    return ErrorCode::not_found;
  case db::DbErrorKind::Sqlite:
    break;
  default:
    // Wrong types, ranges, indexes and the like are the binding's own, not SQLite's.
    return ErrorCode::database_error;
  }
  switch (error.code) {
  case SQLITE_CONSTRAINT_FOREIGNKEY:
    return ErrorCode::not_found;
  case SQLITE_CONSTRAINT_PRIMARYKEY:
  case SQLITE_CONSTRAINT_UNIQUE:
    return ErrorCode::conflict;
  default:
    break;
  }
  switch (error.primary_code()) {
  case SQLITE_BUSY:
  case SQLITE_LOCKED:
    return ErrorCode::database_busy;
  case SQLITE_READONLY:
    return ErrorCode::read_only;
  case SQLITE_FULL:
    return ErrorCode::disk_full;
  case SQLITE_CONSTRAINT:
    return ErrorCode::invalid_request;
  default:
    return ErrorCode::database_error;
  }
}

CommandError error_from_sqlite(const db::DbError& error) {
  return CommandError{error.message, error_code_for(error), std::nullopt};
}

CaptureFailure capture_error_from_sqlite(const db::DbError& error) {
  return CaptureFailure{error.message, "database_error", 500, error_code_for(error), std::nullopt};
}

} // namespace tessalytack::error
