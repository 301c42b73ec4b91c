// Copying one open database over another with SQLite's online backup, all pages in one step, as
// the restore of a library copy needs it. Used by the thread that holds both connections.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"

#include <chrono>
#include <expected>
#include <string_view>

namespace tessalytack::db {

// Copies the main database of `source` over the main database of `destination`. A step that
// finds the destination busy or locked is tried again after `pause`, at most `attempts` steps in
// all; then the error is SQLite's busy code with `busy_text`.
[[nodiscard]] std::expected<void, DbError> copy_database_online(Connection& destination, Connection& source,
                                                                int attempts, std::chrono::milliseconds pause,
                                                                std::string_view busy_text);

} // namespace tessalytack::db
