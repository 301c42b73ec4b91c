// What SQLite knows of a connection's main database file. The thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <string>

namespace tessalytack::db {

// Whether SQLite could open the main database only for reading (the file or its folder is not
// writable by this process). A connection set query-only is not read-only in this sense.
[[nodiscard]] bool file_read_only(const Connection& connection);

// Whether the main database's file was removed, renamed or replaced since it was opened: its path
// no longer leads to the file the connection writes.
[[nodiscard]] bool file_has_moved(const Connection& connection);

// The main database's file as SQLite opened it; empty for an in-memory database.
[[nodiscard]] std::string file_name(const Connection& connection);

} // namespace tessalytack::db
