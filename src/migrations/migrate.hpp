// Bringing a library file to the current schema: a copy of an existing file first, then the
// migrations in one transaction, then the older copies pruned.
// Used by the thread that holds the library's read-write connection, with the library's SQL
// functions registered (the triggers the migrations create call them).
#pragma once

#include "db/connection.hpp"
#include "migrations/runner.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessalytack::migrations {

enum class MigrateFailureKind {
  BackupFailed,    // the copy before migrating could not be written; the file is untouched
  MigrationFailed, // a step failed and everything was rolled back
};

struct MigrateFailure {
  MigrateFailureKind kind;
  std::string message;
  // The copy written before migrating, when one was made.
  std::optional<std::filesystem::path> backup;
  int target = 0;
};

// Runs the first `target` migrations on the file. A file already at `target` or above is left
// alone. With a backups folder, an existing file (version above 0) is copied there first, and
// after success the copies for versions 1 to target − 2 are deleted.
[[nodiscard]] std::expected<void, MigrateFailure>
migrate_library(db::Connection& connection, std::span<const Migration> migrations, int target,
                const std::optional<std::filesystem::path>& backups_folder);

// Whether the file has a table of that name.
[[nodiscard]] std::expected<bool, db::DbError> table_exists(db::Connection& connection, std::string_view name);

} // namespace tessalytack::migrations
