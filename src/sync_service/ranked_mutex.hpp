// The locks of the sync state, each with its rank in the one lock order: a thread may take a
// lock only while every lock it holds ranks below it, which debug builds check at each take.
// Any thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <mutex>

namespace tessalytack::sync_service {

// `client` before `settings`, `identity` and `live`; a state file's lock before `live`;
// `start_over_handoff` before `live`; the bookmark-count cache before the library's connection
// lock (which is not one of these). Locks of one rank are never held together.
enum class LockRank : std::uint8_t {
  client = 1,
  start_over_handoff = 2,
  settings = 3,
  identity = 3,
  notices_file = 3,
  devices_file = 3,
  bookmark_count_cache = 4,
  live = 5,
  last_outcome = 6,
};

class RankedMutex {
public:
  explicit RankedMutex(LockRank rank) : rank_(static_cast<std::uint8_t>(rank)) {}

  void lock() {
#ifndef NDEBUG
    assert(held_ < rank_ && "sync state locks taken out of order");
#endif
    mutex_.lock();
    previous_ = held_;
    held_ = rank_;
  }
  void unlock() {
    held_ = previous_;
    mutex_.unlock();
  }

private:
  // The highest rank this thread holds.
  static inline thread_local std::uint8_t held_ = 0;
  const std::uint8_t rank_;
  // Guarded by mutex_: what the holder held before it.
  std::uint8_t previous_ = 0;
  std::mutex mutex_;
};

} // namespace tessalytack::sync_service
