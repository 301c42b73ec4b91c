// What a restore keeps of the library it replaces: the record of what was deleted or purged in
// it, and (once sync can be turned on) its sync settings. Used by the thread that holds the
// restored library's connection.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::library_db {

// Inside the caller's transaction: inserts the tombstones of the replaced library's copy that the
// restored library lacks, then gives every restored bookmark, collection, tag and feed whose uid
// a tombstone holds a fresh uid, so nothing deleted comes back under its old identity.
[[nodiscard]] std::expected<void, db::DbError> carry_over_tombstones(db::Connection& connection,
                                                                     const std::filesystem::path& replaced);

using SyncMetaRows = std::vector<std::pair<std::string, std::string>>;

// The sync settings to keep across a restore. Sync cannot be turned on in this build, so there
// are never any: nothing to keep.
[[nodiscard]] std::expected<std::optional<SyncMetaRows>, db::DbError> sync_meta_rows(db::Connection& connection);

// Attaches the change-capture functions again, as they fit the library's replica now.
[[nodiscard]] std::expected<void, db::DbError> library_sync_on(db::Connection& connection);

} // namespace tessalytack::library_db
