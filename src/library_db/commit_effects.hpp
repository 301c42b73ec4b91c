// What the model announces once a change to the library has committed, for the parts of the
// program above it to act on: files beside the library, caches and background tasks that follow
// the rows. Declared here so the model never reaches up; implemented above it (web/) and handed
// to the database state when it is made. Called by the holder of the connection lock, after the
// commit: an implementation does little and never waits for another thread.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <span>

namespace tessalytack::library_db {

class CommitEffects {
public:
  virtual ~CommitEffects() = default;

  // Bookmarks deleted for good (never none): their offline copies go, and the pictures they
  // showed may now be unused.
  virtual void bookmarks_purged(db::Connection& connection, std::span<const std::int64_t> ids) = 0;
};

} // namespace tessalytack::library_db
