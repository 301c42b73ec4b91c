// The copies of the library written before its schema is migrated, kept in the backups folder
// as "tessalytack.before-v<N>.db" (N the version migrated to). Used by the thread that holds
// the library connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tessalytack::transfer {

[[nodiscard]] std::filesystem::path migration_backup_path(const std::filesystem::path& backups_folder,
                                                          int target_version);

// Writes the copy before migrating to `target_version` (the folder is made when missing).
// Answers the copy's path, or the failure's text naming that path.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
back_up_before_migration(db::Connection& connection, const std::filesystem::path& backups_folder, int target_version);

// After a successful migration to `target_version`, deletes the copies for versions 1 to
// target − 2, so the two newest stay. Missing files and failed deletions are ignored.
void prune_migration_backups(const std::filesystem::path& backups_folder, int target_version);

} // namespace tessalytack::transfer
