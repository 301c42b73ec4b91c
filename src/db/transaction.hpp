// Changes that belong together: a transaction or a named savepoint that rolls back unless it
// is committed, so every early return leaves the connection as it was.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::db {

// A transaction that will write begins Immediate: a deferred one that reads first and then
// writes fails at once with SQLITE_BUSY_SNAPSHOT when another connection committed in between,
// and no busy timeout applies to that; an immediate one waits for the write lock up to the
// timeout and then reads the newest data. Deferred is for transactions that only read.
enum class TransactionBehavior { Deferred, Immediate, Exclusive };

class Transaction {
public:
  [[nodiscard]] static std::expected<Transaction, DbError> begin(Connection& connection, TransactionBehavior behavior);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection& connection() { return *connection_; }

  // Commits; on failure the transaction is rolled back, so nothing stays open.
  [[nodiscard]] std::expected<void, DbError> commit();
  [[nodiscard]] std::expected<void, DbError> rollback();

private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// A savepoint inside or outside a transaction. Its name is a fixed identifier of the program.
// Outside a transaction it opens one that holds the write lock from the start (BEGIN IMMEDIATE),
// as a Transaction that writes should: see TransactionBehavior.
class Savepoint {
public:
  [[nodiscard]] static std::expected<Savepoint, DbError> begin(Connection& connection, std::string_view name);
  ~Savepoint();
  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;

  Connection& connection() { return *connection_; }

  // RELEASE; on failure the savepoint is rolled back and released.
  [[nodiscard]] std::expected<void, DbError> commit();
  // ROLLBACK TO and RELEASE.
  [[nodiscard]] std::expected<void, DbError> rollback();

private:
  Savepoint(Connection& connection, std::string name, bool outermost)
      : connection_(&connection), name_(std::move(name)), outermost_(outermost) {}
  Connection* connection_;
  std::string name_;
  // Began the transaction it stands in, which its commit and rollback then end.
  bool outermost_ = false;
  bool open_ = true;
};

} // namespace tessalytack::db
