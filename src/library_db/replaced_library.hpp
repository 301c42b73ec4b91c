// What a restore keeps of the library it replaces: the record of what was deleted or purged in
// it, and its sync state (everything of sync_meta but the replica). Used by the thread that holds
// the restored library's connection.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/value.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::library_db {

// Inside the caller's transaction: inserts the tombstones of the replaced library's copy that the
// restored library lacks (a copy that cannot be read is reported and passed over), then gives
// every restored bookmark, collection, tag and feed whose uid a tombstone holds a fresh uid, its
// dismissed duplicates following a bookmark's, so nothing deleted comes back under its old
// identity. Answers how many records got a new uid.
[[nodiscard]] std::expected<std::int64_t, db::DbError> carry_over_tombstones(db::Connection& connection,
                                                                             const std::filesystem::path& replaced);

// Each value keeps its storage class: the clock's row is an integer that the capture triggers
// compare as one.
using SyncMetaRows = std::vector<std::pair<std::string, db::Value>>;

// The sync state to keep across a restore: the rows of sync_meta other than the replica, in the
// order the database gives them. None when the library has no replica (sync never on, no sync
// tables) or its replica cannot be read.
[[nodiscard]] std::expected<std::optional<SyncMetaRows>, db::DbError> sync_meta_rows(db::Connection& connection);

// A store error as a database error: a database failure as it is, any other with its text.
[[nodiscard]] db::DbError store_error_to_db_error(const sync::StoreError& error);

// Attaches the change-capture functions again, as they fit the library's replica now.
[[nodiscard]] std::expected<void, db::DbError> library_sync_on(db::Connection& connection);

} // namespace tessalytack::library_db
