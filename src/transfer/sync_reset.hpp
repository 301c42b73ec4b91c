// The sync state of a library whose content a restore replaced: the kept state put back (clock,
// hub, roster), the replaced library's live bookmarks that the new content lacks kept in the
// trash, its tombstones carried over, and sync on again under a new replica id with a clock on
// every record, so that the devices take the restored content as news from a new replica instead
// of dropping it as changes they already saw. On the restore's connection, inside its
// transaction, with the library's connection lock held.
#pragma once

#include "db/connection.hpp"
#include "library_db/replaced_library.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>

namespace tessalytack::transfer {

// Empties the sync tables and takes the clocks off the tombstones.
[[nodiscard]] std::expected<void, db::DbError> clear_sync_bookkeeping(db::Connection& connection);

// Answers how many bookmarks were kept in the trash. On failure the caller rolls back.
[[nodiscard]] std::expected<std::int64_t, sync::StoreError>
reset_sync_for_replaced_library(db::Connection& connection, const library_db::SyncMetaRows& kept,
                                const std::filesystem::path& replaced);

// The sync state a restore keeps: the replaced library's when it had sync on, else the restored
// content's own (a copy from another device or an older one of this), so that neither keeps a
// replica whose changes the devices have already seen. None when neither had sync on.
[[nodiscard]] std::optional<library_db::SyncMetaRows> kept_sync_rows(db::Connection& replaced,
                                                                     const std::filesystem::path& restored);
[[nodiscard]] std::optional<library_db::SyncMetaRows> kept_sync_rows(const std::filesystem::path& replaced,
                                                                     const std::filesystem::path& restored);

} // namespace tessalytack::transfer
