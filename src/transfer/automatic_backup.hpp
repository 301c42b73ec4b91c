// The automatic copies of the library in its backups folder, one a day at most: when one is due
// and how it is made. Blocking; the lifecycle worker's thread or a command's blocking step, on a
// read-only connection of its own.
#pragma once

#include "db/connection.hpp"
#include "values/timestamp.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace tessalytack::transfer {

// "tessalytack.auto-" + the UTC time as YYYYMMDD-HHMMSS + ".db".
[[nodiscard]] std::string automatic_copy_name(values::UtcTime time);

// Writes the copy named after `now` into the folder, then prunes the older copies. Answers the
// new copy's path, or the failure's text (nothing is pruned then).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
make_automatic_backup(db::Connection& connection, const std::filesystem::path& backups_folder, values::UtcTime now);

// True when the folder cannot be read, holds no automatic copy, or its newest one is a day old
// or more. A copy dated in the future holds the next one off until a day after its date.
[[nodiscard]] bool backups_due(const std::filesystem::path& backups_folder, values::UtcTime now);

} // namespace tessalytack::transfer
