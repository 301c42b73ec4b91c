// The nudge that wakes the picture cache's background task when its pictures may have lost their
// bookmarks: one permit, so nudges that come while nobody waits fold into one. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessalytack::pictures {

class Wakeup {
public:
  // Leaves the permit for the next wait when nobody waits; a second nudge adds nothing.
  void notify();
  // Takes the permit, waiting up to timeout for it; false when none came.
  [[nodiscard]] bool wait_for(std::chrono::milliseconds timeout);

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  bool permit_ = false;
};

} // namespace tessalytack::pictures
