// The automatic copies of the library in its backups folder, one a day at most: when one is due
// and how it is made; and the copies made by hand, which the daily rule leaves alone. Blocking; the lifecycle worker's
// thread or a command's blocking step, on a read-only connection of its own.
#pragma once

#include "db/connection.hpp"
#include "values/timestamp.hpp"

#include <cstddef>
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

// How many copies made by hand stay: the newest ones.
inline constexpr std::size_t kManualCopiesKept = 10;

// "tessalytack.manual-" + the UTC time as YYYYMMDD-HHMMSS + ".db", or a name with "-2", "-3", …
// after the time when the folder has that one already.
[[nodiscard]] std::filesystem::path manual_copy_path(const std::filesystem::path& backups_folder, values::UtcTime time);

// Writes a copy made by hand into the folder, then keeps only the newest kManualCopiesKept of
// them. Answers the new copy's path, or the failure's text (nothing is pruned then).
[[nodiscard]] std::expected<std::filesystem::path, std::string>
make_manual_backup(db::Connection& connection, const std::filesystem::path& backups_folder, values::UtcTime now);

// True when the folder cannot be read, holds no automatic or hand-made copy, or its newest one is a day old
// or more. A copy dated in the future holds the next one off until a day after its date.
[[nodiscard]] bool backups_due(const std::filesystem::path& backups_folder, values::UtcTime now);

} // namespace tessalytack::transfer
