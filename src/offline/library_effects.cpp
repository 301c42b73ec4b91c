#include "offline/library_effects.hpp"

#include "offline/offline_folders.hpp"

namespace tessalytack::offline {

void LibraryEffects::bookmarks_purged(db::Connection& connection, std::span<const std::int64_t> ids) {
  delete_offline_folders(connection, ids);
  // The pictures of deleted bookmarks may now be unused; the cache looks once for all of them.
  picture_cache_wakeup_->notify();
}

} // namespace tessalytack::offline
