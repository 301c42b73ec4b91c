/*
 * Names, writes and prunes the copies; a name depends only on folder and target version, so a
 * repeated attempt at one migration replaces its earlier copy, and pruning needs no folder
 * listing.
 */
#include "transfer/migration_backups.hpp"

#include "transfer/vacuum_into.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tessalytack::transfer {

namespace fs = std::filesystem;

fs::path migration_backup_path(const fs::path& backups_folder, int target_version) {
  return backups_folder / fmt::format("tessalytack.before-v{}.db", target_version);
}

std::expected<fs::path, std::string> back_up_before_migration(db::Connection& connection,
                                                              const fs::path& backups_folder, int target_version) {
  fs::path copy = migration_backup_path(backups_folder, target_version);
  if (auto written = vacuum_into(connection, copy); !written)
    return std::unexpected(fmt::format("{}: {}", copy.string(), written.error()));
  return copy;
}

void prune_migration_backups(const fs::path& backups_folder, int target_version) {
  // With target 5 this deletes versions 1, 2 and 3; with a target of 2 or less it does nothing.
  for (int version = 1; version <= target_version - 2; ++version) {
    std::error_code ignored;
    fs::remove(migration_backup_path(backups_folder, version), ignored);
  }
}

} // namespace tessalytack::transfer
