/*
 * Takes one library file through an upgrade in stages, where a failing stage returns before the
 * next begins. The stored version decides whether there is work at all, then the copy is made,
 * run_migrations does the change, and pruning follows only a successful run. The copy's path is
 * carried along so that a failed run can report it.
 */
#include "migrations/migrate.hpp"

#include "db/rows.hpp"
#include "transfer/migration_backups.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tessalytack::migrations {

std::expected<void, MigrateFailure> migrate_library(db::Connection& connection, std::span<const Migration> migrations,
                                                    int target,
                                                    const std::optional<std::filesystem::path>& backups_folder) {
  const auto failed = [target](std::string message, std::optional<std::filesystem::path> backup = std::nullopt) {
    return std::unexpected(
        MigrateFailure{MigrateFailureKind::MigrationFailed, std::move(message), std::move(backup), target});
  };
  const auto version = db::pragma_value<std::int64_t>(connection, "user_version");
  if (!version)
    return failed(version.error().message);
  // Tested before the range check below, so a file ahead of the list passes: version 20 with
  // target 19 returns here without an error.
  if (*version >= target)
    return {};
  if (target < 0 || static_cast<std::size_t>(target) > migrations.size())
    return failed(fmt::format("there is no migration to version {}", target));

  std::optional<std::filesystem::path> backup;
  if (backups_folder && *version > 0) {
    auto copy = transfer::back_up_before_migration(connection, *backups_folder, target);
    if (!copy)
      return std::unexpected(
          MigrateFailure{MigrateFailureKind::BackupFailed, std::move(copy).error(), std::nullopt, target});
    backup = std::move(*copy);
  }
  // The runner stamps the file with the length of the span it gets, so cutting the list to
  // `target` entries is what makes the version end there.
  if (auto ran = run_migrations(connection, migrations.first(static_cast<std::size_t>(target))); !ran)
    return failed(std::move(ran).error(), std::move(backup));
  if (backups_folder)
    transfer::prune_migration_backups(*backups_folder, target);
  return {};
}

std::expected<bool, db::DbError> table_exists(db::Connection& connection, std::string_view name) {
  return db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)",
                               name);
}

} // namespace tessalytack::migrations
