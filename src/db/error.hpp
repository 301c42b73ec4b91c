// The error of every fallible database operation: what went wrong, SQLite's code when SQLite
// reported it, and a sentence for the person. Any thread.
#pragma once

#include <string>

struct sqlite3;

namespace tessalytack::db {

enum class DbErrorKind {
  Sqlite,         // SQLite refused: preparing, binding, stepping, a constraint, a lock, a full disk
  NoRows,         // a one-row query found none
  WrongType,      // a column held another storage class than the read asked for
  OutOfRange,     // an integer column did not fit the asked-for width
  BadIndex,       // a column or parameter index beyond the statement
  InvalidUtf8,    // a text column that is not valid UTF-8
  ParameterCount, // a statement given another number of parameters than it has placeholders
  Function,       // a failure of one of our own SQL functions outside a statement
  Schema,         // the stored schema is not the one a step expects
};

struct DbError {
  DbErrorKind kind = DbErrorKind::Sqlite;
  // SQLite's extended result code for kind Sqlite, else 0.
  int code = 0;
  std::string message;

  // The error SQLite holds for the connection after a failed call that returned `code`.
  static DbError from_sqlite(sqlite3* handle, int code);
  static DbError from_sqlite(int code, std::string message) { return {DbErrorKind::Sqlite, code, std::move(message)}; }
  static DbError of(DbErrorKind kind, std::string message) { return {kind, 0, std::move(message)}; }

  // SQLite's primary result code (SQLITE_CONSTRAINT for every constraint failure, and so on).
  int primary_code() const { return code & 0xff; }
};

} // namespace tessalytack::db
