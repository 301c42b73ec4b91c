/*
 * Runs SQLite transactions and savepoints as scope-bound objects on a borrowed connection, which
 * must outlive them. Each begin issues its SQL first and builds the object only on success, so an
 * object starts out open. Commit and rollback clear the open flag, and a destructor that still
 * finds it set rolls back and drops any error. Savepoints nest by name inside a running
 * transaction, or start and end one of their own.
 */
#include "db/transaction.hpp"

#include "base/try.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace tessalytack::db {

std::expected<Transaction, DbError> Transaction::begin(Connection& connection, TransactionBehavior behavior) {
  switch (behavior) {
  case TransactionBehavior::Deferred:
    TRY(connection.execute_batch("BEGIN DEFERRED"));
    break;
  case TransactionBehavior::Immediate:
    TRY(connection.execute_batch("BEGIN IMMEDIATE"));
    break;
  case TransactionBehavior::Exclusive:
    TRY(connection.execute_batch("BEGIN EXCLUSIVE"));
    break;
  }
  return Transaction(connection);
}

// The source gives up its open flag, because begin returns by value and the destructor of the
// moved-from object would otherwise roll back the new transaction.
Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

Transaction::~Transaction() {
  if (open_)
    (void)rollback();
}

std::expected<void, DbError> Transaction::commit() {
  // Cleared before COMMIT runs, so the destructor does not roll back a second time whatever the
  // outcome.
  open_ = false;
  auto committed = connection_->execute_batch("COMMIT");
  // A failed COMMIT (a busy reader, a full disk) can leave the transaction open.
  if (!committed && connection_->in_transaction())
    (void)connection_->execute_batch("ROLLBACK");
  return committed;
}

std::expected<void, DbError> Transaction::rollback() {
  open_ = false;
  // SQLite may already have rolled back by itself (after SQLITE_FULL, for instance).
  if (!connection_->in_transaction())
    return {};
  return connection_->execute_batch("ROLLBACK");
}

namespace {

// The name is pasted unquoted into SQL text, so a space, quote or semicolon must not get through.
bool is_savepoint_name(std::string_view name) {
  if (name.empty())
    return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  }
  return true;
}

} // namespace

std::expected<Savepoint, DbError> Savepoint::begin(Connection& connection, std::string_view name) {
  if (!is_savepoint_name(name))
    return std::unexpected(DbError::from_sqlite(SQLITE_MISUSE, fmt::format("not a savepoint name: {}", name)));
  // Read before BEGIN, after which the connection would be in a transaction either way.
  const bool outermost = !connection.in_transaction();
  if (outermost)
    TRY(connection.execute_batch("BEGIN IMMEDIATE"));
  if (auto begun = connection.execute_batch(fmt::format("SAVEPOINT {}", name)); !begun) {
    if (outermost)
      (void)connection.execute_batch("ROLLBACK");
    return std::unexpected(std::move(begun).error());
  }
  return Savepoint(connection, std::string(name), outermost);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(other.connection_), name_(std::move(other.name_)), outermost_(other.outermost_),
      open_(std::exchange(other.open_, false)) {}

Savepoint::~Savepoint() {
  if (open_)
    (void)rollback();
}

std::expected<void, DbError> Savepoint::commit() {
  auto released = connection_->execute_batch(fmt::format("RELEASE {}", name_));
  // The flag is still set here; rollback clears it, and the caller gets the RELEASE error, not the
  // rollback's.
  if (!released) {
    (void)rollback();
    return released;
  }
  open_ = false;
  if (!outermost_)
    return {};
  // RELEASE does not end a transaction started by BEGIN, so the outermost savepoint needs its own
  // COMMIT.
  auto committed = connection_->execute_batch("COMMIT");
  if (!committed && connection_->in_transaction())
    (void)connection_->execute_batch("ROLLBACK");
  return committed;
}

std::expected<void, DbError> Savepoint::rollback() {
  open_ = false;
  // Both steps run even when the first fails, so the savepoint never stays on the stack.
  auto rolled = connection_->execute_batch(fmt::format("ROLLBACK TO {}", name_));
  auto released = connection_->execute_batch(fmt::format("RELEASE {}", name_));
  // The first failure wins: an error from ROLLBACK is returned only when both earlier steps
  // succeeded.
  if (outermost_ && connection_->in_transaction()) {
    auto ended = connection_->execute_batch("ROLLBACK");
    if (rolled && released)
      return ended;
  }
  if (!rolled)
    return rolled;
  return released;
}

} // namespace tessalytack::db
