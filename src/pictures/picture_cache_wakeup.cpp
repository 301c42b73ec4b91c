/*
 * Passes a nudge from notify to wait_for through a flag under a mutex, so that one sent early is
 * not lost.
 */
#include "pictures/picture_cache_wakeup.hpp"

namespace tessalytack::pictures {

void Wakeup::notify() {
  {
    const std::scoped_lock lock(mutex_);
    permit_ = true;
  }
  changed_.notify_one();
}

bool Wakeup::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return permit_; }))
    return false;
  permit_ = false;
  return true;
}

} // namespace tessalytack::pictures
