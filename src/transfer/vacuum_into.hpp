// A consistent copy of an open SQLite database written to another file with "VACUUM INTO",
// never seen half-written. Used by the thread that holds the connection, outside a transaction.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessalytack::transfer {

// Creates the target's folder with its missing parents, writes the copy to the target's name
// with the extension "db.partial", then renames it into place (replacing an older copy). On
// failure no partial file is left and the error is SQLite's or the system's text. The copy holds
// no library key rows of the sync state, which belong to this machine only.
[[nodiscard]] std::expected<void, std::string> vacuum_into(db::Connection& connection,
                                                           const std::filesystem::path& target);

// Whether a file of the backups folder is what a copy that was killed half-way leaves: a copy's
// name ("tessalytack.….db") with ".partial", or that with SQLite's "-journal", "-wal" or "-shm".
[[nodiscard]] bool is_partial_copy_name(std::string_view file_name);

} // namespace tessalytack::transfer
