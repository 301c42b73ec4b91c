// Gives memory back once the library has been left alone for a while: the page cache of the
// library connection (which keeps, up to its cache_size, every page the last lists and searches
// read) and the free pages the allocator's threads keep. The next step reads its pages from the
// file again, most of them from the system's file cache. Any thread.
#pragma once

#include "io/runtime.hpp"
#include "library_db/db_state.hpp"

#include <chrono>
#include <memory>
#include <mutex>

namespace tessalytack::library_db {

class IdleRelease : public std::enable_shared_from_this<IdleRelease> {
public:
  // Waits on the timers of `runtime`, which must outlive the release.
  [[nodiscard]] static std::shared_ptr<IdleRelease> make(io::Runtime& runtime, std::chrono::milliseconds quiet);

  // From now on each take of the connection of `state` puts the release off until `quiet` has
  // passed without one; the release then runs as one of the library's steps. Call before the
  // state is shared.
  void watch(const std::shared_ptr<DbState>& state);

private:
  IdleRelease(io::Runtime& runtime, std::chrono::milliseconds quiet) : runtime_(runtime), quiet_(quiet) {}

  void used(const std::weak_ptr<DbState>& state);
  void wait(std::chrono::steady_clock::duration duration); // with mutex_ held
  void waited();

  // Constant after construction.
  io::Runtime& runtime_;
  const std::chrono::milliseconds quiet_;

  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_use_; // guarded by mutex_
  std::weak_ptr<DbState> state_;                   // guarded by mutex_: the one last used
  bool waiting_ = false;                           // guarded by mutex_: a timer runs
};

// Empties the page cache of the connection of `state` and hands the allocator's free pages back
// to the system. Blocking pool only, as one of the library's steps, without `conn` held.
void release_idle_memory(DbState& state);

} // namespace tessalytack::library_db
