// The schema-migration runner over SQLite's user_version: an ordered list of steps, entry N
// bringing a file from version N − 1 to N, all run in one transaction.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::migrations {

struct Migration {
  // Statements run as one batch; may be empty.
  std::string_view sql;
  // Runs after `sql`, inside the same transaction; may be empty.
  std::function<std::expected<void, db::DbError>(db::Connection&)> hook;
};

// Runs every entry after the stored user_version, in order, then sets user_version to the
// number of entries and commits. The first failure rolls everything back, so the file keeps its
// old version; the message names the failing SQL text and SQLite's message, or is the hook's.
[[nodiscard]] std::expected<void, std::string> run_migrations(db::Connection& connection,
                                                              std::span<const Migration> migrations);

} // namespace tessalytack::migrations
