/*
 * Chooses an error code for a database failure in steps, from the binding's kind to the extended
 * result code to the primary one, and builds both failure records from that choice.
 */
#include "error/sqlite_error.hpp"

#include "db/result_codes.hpp"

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
  // The extended code goes first because the primary code loses the difference: foreign key (787)
  // and unique (2067) violations both reduce to 19, the plain constraint code.
  switch (error.code) {
  case db::result_code::constraint_foreign_key:
    return ErrorCode::not_found;
  case db::result_code::constraint_primary_key:
  case db::result_code::constraint_unique:
    return ErrorCode::conflict;
  default:
    break;
  }
  switch (error.primary_code()) {
  case db::result_code::busy:
  case db::result_code::locked:
    return ErrorCode::database_busy;
  case db::result_code::read_only:
    return ErrorCode::read_only;
  case db::result_code::full:
    return ErrorCode::disk_full;
  // Constraints not caught above, such as NOT NULL or CHECK, end here as an invalid request.
  case db::result_code::constraint:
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
