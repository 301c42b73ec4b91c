/*
 * Asks SQLite about the file behind the "main" schema, with one stateless call per question.
 */
#include "db/file_facts.hpp"

#include <sqlite3.h>

namespace tessalytack::db {

bool file_read_only(const Connection& connection) { return sqlite3_db_readonly(connection.handle(), "main") == 1; }

bool file_has_moved(const Connection& connection) {
  int moved = 0;
  // A failed call counts as not moved: the flag means something only with SQLITE_OK.
  return sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

std::string file_name(const Connection& connection) {
  const char* name = sqlite3_db_filename(connection.handle(), "main");
  return name == nullptr ? std::string() : std::string(name);
}

} // namespace tessalytack::db
