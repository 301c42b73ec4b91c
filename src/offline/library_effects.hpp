// What the program does after the library's changes commit: a bookmark deleted for good loses
// its offline copy folder, and the picture cache's background task is woken to look for pictures
// no bookmark shows any more. Made once per database state; called with the connection lock held.
#pragma once

#include "library_db/commit_effects.hpp"
#include "pictures/picture_cache_wakeup.hpp"

namespace tessalytack::offline {

class LibraryEffects final : public library_db::CommitEffects {
public:
  void bookmarks_purged(db::Connection& connection, std::span<const std::int64_t> ids) override;

  // The nudge the picture cache's task waits on.
  [[nodiscard]] pictures::Wakeup& picture_cache_wakeup() { return picture_cache_wakeup_; }

private:
  pictures::Wakeup picture_cache_wakeup_;
};

} // namespace tessalytack::offline
