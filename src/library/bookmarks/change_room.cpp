/*
 * Opens the cache before the temporary store, so a store that fails ends the call with an error;
 * 999 rows open the cache alone, 1,000 both.
 */
#include "library/bookmarks/change_room.hpp"

#include "base/try.hpp"

namespace tessalytack::library {

std::expected<ChangeRoom, db::DbError> ChangeRoom::open(db::Connection& connection, std::size_t rows) {
  db::WideCache wide = TRY(db::WideCache::open(connection));
  std::optional<db::MemoryTempStore> temp_store;
  if (rows >= kMemoryJournalRows)
    temp_store.emplace(TRY(db::MemoryTempStore::open(connection)));
  return ChangeRoom(std::move(wide), std::move(temp_store));
}

} // namespace tessalytack::library
