/*
 * Applies the pending tail of a migration list and moves user_version with it. The immediate
 * transaction takes SQLite's write lock at the start, so another writer is met before any step has
 * run. The steps, the version and the commit share that transaction.
 */
#include "migrations/runner.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tessalytack::migrations {

namespace {

std::unexpected<std::string> text_of(db::DbError error) { return std::unexpected(std::move(error.message)); }

} // namespace

std::expected<void, std::string> run_migrations(db::Connection& connection, std::span<const Migration> migrations) {
  // Every return below without a commit rolls the transaction back.
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::Immediate);
  if (!transaction)
    return text_of(std::move(transaction).error());
  // Read inside the transaction, so the version cannot change between the read and the steps.
  const auto stored = db::pragma_value<std::int64_t>(connection, "user_version");
  if (!stored)
    return text_of(stored.error());

  const auto count = static_cast<std::int64_t>(migrations.size());
  // The stored version doubles as the index of the first pending entry: with 17 stored and 19
  // entries, indexes 17 and 18 run. A negative version starts at 0.
  for (std::int64_t index = *stored < 0 ? 0 : *stored; index < count; ++index) {
    const Migration& migration = migrations[static_cast<std::size_t>(index)];
    if (!migration.sql.empty()) {
      if (auto ran = connection.execute_batch(migration.sql); !ran)
        return std::unexpected(
            fmt::format("{} in the SQL of migration {}: {}", ran.error().message, index + 1, migration.sql));
    }
    // Calling an empty std::function throws, so an entry with SQL alone must skip this.
    if (migration.hook) {
      if (auto hooked = migration.hook(connection); !hooked)
        return text_of(std::move(hooked).error());
    }
  }
  // A file ahead of the list ran no step and must keep its higher number.
  if (*stored < count) {
    if (auto set = connection.execute_batch(fmt::format("PRAGMA user_version = {}", count)); !set)
      return text_of(std::move(set).error());
  }
  if (auto committed = transaction->commit(); !committed)
    return text_of(std::move(committed).error());
  return {};
}

} // namespace tessalytack::migrations
