// Gives memory back once the library has been left alone for a while: the page cache of the
// library connection (which keeps, up to its cache_size, every page the last lists and searches
// read) beyond a budget of the pages most lately used, and the free pages the allocator's threads
// keep. What stays is what the next search and page read first (the search index's and the sort
// indexes' upper pages); the rest is read from the file again, most of it from the system's file
// cache. Any thread.
#pragma once

#include "io/runtime.hpp"
#include "library_db/db_state.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tessalytack::library_db {

class IdleRelease : public std::enable_shared_from_this<IdleRelease> {
public:
  // Waits on the timers of `runtime`, which must outlive the release. The cache keeps up to
  // `keep_kib` KiB of its most lately used pages (none with 0).
  [[nodiscard]] static std::shared_ptr<IdleRelease> make(io::Runtime& runtime, std::chrono::milliseconds quiet,
                                                         std::int64_t keep_kib = 0);

  // From now on each take of the connection of `state` puts the release off until `quiet` has
  // passed without one; the release then runs as one of the library's steps. Call before the
  // state is shared.
  void watch(const std::shared_ptr<DbState>& state);

private:
  IdleRelease(io::Runtime& runtime, std::chrono::milliseconds quiet, std::int64_t keep_kib)
      : runtime_(runtime), quiet_(quiet), keep_kib_(keep_kib) {}

  void used(const std::weak_ptr<DbState>& state);
  void wait(std::chrono::steady_clock::duration duration); // with mutex_ held
  void waited();

  // Constant after construction.
  io::Runtime& runtime_;
  const std::chrono::milliseconds quiet_;
  const std::int64_t keep_kib_;

  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_use_; // guarded by mutex_
  std::weak_ptr<DbState> state_;                   // guarded by mutex_: the one last used
  bool waiting_ = false;                           // guarded by mutex_: a timer runs
};

// Empties the page cache of the connection of `state` down to its `keep_kib` KiB most lately used
// and hands the allocator's free pages back to the system. Blocking pool only, as one of the
// library's steps, without `conn` held.
void release_idle_memory(DbState& state, std::int64_t keep_kib = 0);

} // namespace tessalytack::library_db
