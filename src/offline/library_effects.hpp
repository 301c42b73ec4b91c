// What the program does after the library's changes commit: a bookmark deleted for good loses
// its offline copy folder, and the picture cache's background task is woken to look for pictures
// no bookmark shows any more. Made once per database state; called with the connection lock held.
#pragma once

#include "library_db/commit_effects.hpp"
#include "pictures/picture_cache_wakeup.hpp"

#include <memory>

namespace tessalytack::offline {

class LibraryEffects final : public library_db::CommitEffects {
public:
  // Nudges `picture_cache_wakeup`, the sweep request of the program's picture cache; by default a
  // nudge of its own that nobody else waits on.
  explicit LibraryEffects(std::shared_ptr<pictures::Wakeup> picture_cache_wakeup = std::make_shared<pictures::Wakeup>())
      : picture_cache_wakeup_(std::move(picture_cache_wakeup)) {}

  void bookmarks_purged(db::Connection& connection, std::span<const std::int64_t> ids) override;

  // The nudge the picture cache's task waits on.
  [[nodiscard]] pictures::Wakeup& picture_cache_wakeup() { return *picture_cache_wakeup_; }

private:
  const std::shared_ptr<pictures::Wakeup> picture_cache_wakeup_;
};

} // namespace tessalytack::offline
