/*
 * Creates the main file first, then forms each companion path by appending to the full name, so
 * x.db gives x.db-wal, and restricts each.
 */
#include "db/private_database.hpp"

#include "base/files.hpp"

#include <string_view>

namespace tessalytack::db {

void keep_database_private(const std::filesystem::path& file) {
  (void)files::create_private_file(file);
  for (const std::string_view suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::path beside = file;
    beside += suffix;
    files::keep_file_private(beside);
  }
}

} // namespace tessalytack::db
