/*
 * Compiles, binds and steps SQL directly on a SQLite connection. The two settings functions go
 * through prepare, whose result finalizes its statement on every way out, while execute hands its
 * whole text to SQLite. A failed step that reports an error reads it from the connection before
 * any other call can overwrite it.
 */
#include "sorting/raw_sql.hpp"

#include <sqlite3.h>

namespace tessalytack::sorting {

void StatementFinalizer::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

SqliteFailure failure_of(sqlite3* connection) {
  // The message belongs to SQLite and may change with the next call, so it is copied into a string
  // here.
  return SqliteFailure{sqlite3_extended_errcode(connection), sqlite3_errmsg(connection)};
}

std::expected<StatementPtr, SqliteFailure> prepare(sqlite3* connection, std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed, so the text needs no terminator. Only its first statement is compiled;
  // text holding none succeeds with a null statement.
  if (sqlite3_prepare_v2(connection, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
    return std::unexpected(failure_of(connection));
  return StatementPtr(statement);
}

std::expected<void, SqliteFailure> execute(sqlite3* connection, const std::string& sql) {
  if (sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(failure_of(connection));
  return {};
}

std::optional<std::string> read_setting_or_none(sqlite3* connection, std::string_view key) {
  auto statement = prepare(connection, "SELECT value FROM app_settings WHERE key=?1");
  if (!statement)
    return std::nullopt;
  sqlite3_stmt* read = statement->get();
  sqlite3_bind_text(read, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(read) != SQLITE_ROW)
    return std::nullopt;
  // Text is fetched before its byte count, which then measures the UTF-8 form. A stored NULL gives
  // a null pointer.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read, 0));
  if (text == nullptr)
    return std::nullopt;
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(read, 0)));
}

std::expected<void, SqliteFailure> write_setting(sqlite3* connection, std::string_view key, std::string_view value) {
  auto statement = prepare(connection, "INSERT INTO app_settings (key,value) VALUES (?1,?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!statement)
    return std::unexpected(statement.error());
  sqlite3_stmt* write = statement->get();
  sqlite3_bind_text(write, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(write, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  // The failure is built before the statement's owner finalizes it on return.
  if (sqlite3_step(write) != SQLITE_DONE)
    return std::unexpected(failure_of(connection));
  return {};
}

} // namespace tessalytack::sorting
