// The few SQL steps the sort-key upkeep needs, over SQLite's C interface: one statement run to its
// end, and the two settings reads and writes of app_settings.
// The connection's thread, with the connection lock held.
#pragma once

#include "sorting/sqlite_failure.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessalytack::sorting {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const;
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

[[nodiscard]] SqliteFailure failure_of(sqlite3* connection);

[[nodiscard]] std::expected<StatementPtr, SqliteFailure> prepare(sqlite3* connection, std::string_view sql);

// Runs every statement of the text, without parameters, to its end.
[[nodiscard]] std::expected<void, SqliteFailure> execute(sqlite3* connection, const std::string& sql);

// The stored text of a setting; none when the key has no row or the read failed.
[[nodiscard]] std::optional<std::string> read_setting_or_none(sqlite3* connection, std::string_view key);

[[nodiscard]] std::expected<void, SqliteFailure> write_setting(sqlite3* connection, std::string_view key,
                                                               std::string_view value);

} // namespace tessalytack::sorting
