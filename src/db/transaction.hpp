// Changes that belong together: a transaction or a named savepoint that rolls back unless it
// is committed, so every early return leaves the connection as it was.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace tessalytack::db {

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
  Savepoint(Connection& connection, std::string name) : connection_(&connection), name_(std::move(name)) {}
  Connection* connection_;
  std::string name_;
  bool open_ = true;
};

} // namespace tessalytack::db
