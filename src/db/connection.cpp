/*
 * Opens SQLite databases, runs SQL on them and keeps prepared statements for reuse. Files and
 * in-memory databases open through one helper, and SQLite failures come back as DbError values. A
 * borrowed statement leaves the cache entirely and is handed back by its destructor through a raw
 * pointer, so borrowers must be gone before the connection is closed or assigned over. Moving a
 * connection empties the source, which may then only be destroyed or assigned to.
 */
#include "db/connection.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>

namespace tessalytack::db {

Connection::Connection(sqlite3* handle) : handle_(handle), cache_(std::make_unique<StatementCache>()) {}

Connection::~Connection() { close(); }

void Connection::close() {
  // Statements must be finalised before the connection closes.
  cache_.reset();
  id_sets_.reset();
  if (handle_ != nullptr)
    sqlite3_close_v2(std::exchange(handle_, nullptr));
}

Connection::Connection(Connection&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), cache_(std::move(other.cache_)),
      id_sets_(std::move(other.id_sets_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Assigning to itself would otherwise close the handle and drop the cache it is about to keep.
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    cache_ = std::move(other.cache_);
    id_sets_ = std::move(other.id_sets_);
  }
  return *this;
}

std::expected<Connection, DbError> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (mode) {
  case OpenMode::ReadWriteCreate:
    flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    break;
  case OpenMode::ReadWrite:
    flags |= SQLITE_OPEN_READWRITE;
    break;
  case OpenMode::ReadOnly:
    flags |= SQLITE_OPEN_READONLY;
    break;
  case OpenMode::ReadOnlyOneThread:
    flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    break;
  }
  // A path only ever names a file. Debian's SQLite reads "file:" names as URIs even without
  // SQLITE_OPEN_URI, and ":memory:" is special, so a relative path is given as "./path".
  const std::string name = path.is_absolute() ? path.string() : "./" + path.string();
  return open_name(name, flags);
}

std::expected<Connection, DbError> Connection::open_name(const std::string& name, int flags) {
  sqlite3* handle = nullptr;
  const int code = sqlite3_open_v2(name.c_str(), &handle, flags, nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails. It carries the message, so the
    // error is read before the handle is closed.
    DbError error = DbError::from_sqlite(handle, code);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(handle, 1);
  return Connection(handle);
}

std::expected<Connection, DbError> Connection::open_in_memory() {
  return open_name(":memory:", SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

std::expected<void, DbError> Connection::execute_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated text.
  const std::string text(sql);
  char* message = nullptr;
  // Execution stops at the first failing statement. Earlier ones keep their effect, and a BEGIN
  // among them can leave a transaction open for the caller to roll back.
  const int code = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &message);
  if (code == SQLITE_OK)
    return {};
  std::string reason = message != nullptr ? message : sqlite3_errstr(code);
  sqlite3_free(message);
  return std::unexpected(DbError::from_sqlite(sqlite3_extended_errcode(handle_), std::move(reason)));
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &statement, &tail);
  if (code != SQLITE_OK)
    return std::unexpected(DbError::from_sqlite(handle_, code));
  Statement prepared(handle_, statement);
  // SQLite reports success without a statement when the text is empty or holds only blanks or
  // comments.
  if (statement == nullptr)
    return std::unexpected(DbError::from_sqlite(SQLITE_MISUSE, "the statement text holds no statement"));
  // The tail starts just past the first statement: "SELECT 1; " passes, while "SELECT 1; SELECT 2"
  // is refused, as is a comment after the semicolon.
  for (const char* rest = tail; rest != sql.data() + sql.size(); ++rest) {
    if (std::isspace(static_cast<unsigned char>(*rest)) == 0 && *rest != ';')
      return std::unexpected(
          DbError::from_sqlite(SQLITE_MISUSE, "Multiple statements provided: run a batch for several statements"));
  }
  return prepared;
}

std::expected<CachedStatement, DbError> Connection::prepare_cached(std::string_view sql) {
  auto& entries = cache_->entries;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->sql == sql) {
      // The entry is moved out, so asking for the same text while it is borrowed prepares a second
      // statement, and both may later sit in the cache.
      CachedStatement found(*cache_, std::move(entry->sql), std::move(entry->statement));
      entries.erase(entry);
      return found;
    }
  }
  Statement statement = TRY(prepare(sql));
  return CachedStatement(*cache_, std::string(sql), std::move(statement));
}

void Connection::StatementCache::give_back(std::string sql, Statement statement) {
  if (capacity == 0)
    return;
  // A statement left mid-query could keep a read transaction open while it waits in the cache.
  statement.reset();
  entries.push_front(Entry{std::move(sql), std::move(statement)});
  // With capacity 2, returning A, B, then C leaves C and B.
  while (entries.size() > capacity)
    entries.pop_back();
}

void Connection::set_statement_cache_capacity(std::size_t capacity) {
  cache_->capacity = capacity;
  while (cache_->entries.size() > capacity)
    cache_->entries.pop_back();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(handle_); }
void Connection::set_commit_hook(CommitHook hook, void* data) { sqlite3_commit_hook(handle_, hook, data); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(handle_); }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(handle_); }
// SQLite can roll back by itself after some errors, so this may turn false without a ROLLBACK;
// back_to_clean checks it first for that reason.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_) == 0; }

CachedStatement::~CachedStatement() {
  if (cache_ != nullptr)
    cache_->give_back(std::move(sql_), std::move(statement_));
}

} // namespace tessalytack::db
