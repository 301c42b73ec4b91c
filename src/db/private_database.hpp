// Database files that only their owner may read: SQLite makes a new file 0644 under the usual
// umask and gives its journal, write-ahead log and shared-memory files the database file's own
// mode. Any thread, before the file is opened.
#pragma once

#include <filesystem>

namespace tessalytack::db {

// Creates the file empty with mode 0600 when it is missing (a file that cannot be made is left
// to the open to report) and takes the group's and others' permissions off it and the files
// SQLite keeps beside it.
void keep_database_private(const std::filesystem::path& file);

} // namespace tessalytack::db
