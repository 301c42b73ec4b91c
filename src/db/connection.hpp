// One SQLite connection: open, batches, prepared statements and a small cache of them.
// A connection is used by one thread at a time (the holder of its lock).
#pragma once

#include "db/error.hpp"
#include "db/statement.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;

namespace tessalytack::db {

enum class OpenMode {
  ReadWriteCreate, // the library and feed cache files, created when missing
  ReadWrite,       // an existing file only
  ReadOnly,        // inspection of a picked file
  // A reader that one thread at a time uses and that never leaves it: SQLite takes no lock of
  // its own around each call, which counts when every row of a large table is read.
  ReadOnlyOneThread,
};

class CachedStatement;
struct IdSetMemo;

class Connection {
public:
  // Opens a file path as a file: never as a URI or the in-memory name.
  [[nodiscard]] static std::expected<Connection, DbError> open(const std::filesystem::path& path, OpenMode mode);
  // A private in-memory database, for work that needs SQL but no file.
  [[nodiscard]] static std::expected<Connection, DbError> open_in_memory();

  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return handle_; }

  // Runs a batch of statements without parameters (schema texts, pragmas).
  [[nodiscard]] std::expected<void, DbError> execute_batch(std::string_view sql);
  // Prepares exactly one statement; trailing text after it is refused.
  [[nodiscard]] std::expected<Statement, DbError> prepare(std::string_view sql);
  // A prepared statement from the cache (or newly prepared); it goes back into the cache,
  // reset and unbound, when the handle is dropped.
  [[nodiscard]] std::expected<CachedStatement, DbError> prepare_cached(std::string_view sql);

  // How many prepared statements the cache keeps; the least recently used go beyond that.
  void set_statement_cache_capacity(std::size_t capacity);
  std::size_t statement_cache_capacity() const { return cache_->capacity; }
  // Finalises every cached statement (needed before SQL functions are replaced).
  void flush_statement_cache() { cache_->entries.clear(); }
  // The id sets kept for this handle between calls (db/id_set.hpp, which defines it).
  IdSetMemo& id_set_memo();

  // Called with `data` as each transaction of this connection commits, just before the commit is
  // final; it must not use the connection, and answers 0 to let the commit go on. Nullptr removes
  // it. By the holder of the connection.
  using CommitHook = int (*)(void* data);
  void set_commit_hook(CommitHook hook, void* data);

  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE or DELETE of this connection so far, triggers included.
  std::int64_t total_changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // Prepared statements by their text, most recently used first.
  struct StatementCache {
    struct Entry {
      std::string sql;
      Statement statement;
    };
    std::list<Entry> entries;
    std::size_t capacity = 16;

    void give_back(std::string sql, Statement statement);
  };

private:
  explicit Connection(sqlite3* handle);
  [[nodiscard]] static std::expected<Connection, DbError> open_name(const std::string& name, int flags);
  void close();

  sqlite3* handle_;
  // On the heap so that a moved connection keeps its borrowed statements' way back valid.
  std::unique_ptr<StatementCache> cache_;
  // The id sets remembered for this handle (db/id_set.hpp); made on first use.
  std::unique_ptr<IdSetMemo> id_sets_;
};

// A statement borrowed from a connection's cache; returned to it on destruction.
// It must not outlive its connection.
class CachedStatement {
public:
  CachedStatement(Connection::StatementCache& cache, std::string sql, Statement statement)
      : cache_(&cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&& other) noexcept
      : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)),
        statement_(std::move(other.statement_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

private:
  Connection::StatementCache* cache_;
  std::string sql_;
  Statement statement_;
};

} // namespace tessalytack::db
