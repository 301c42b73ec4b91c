/*
 * Keeps three flags under one mutex and one condition variable: setters change a flag under the
 * lock and notify after releasing it, and waits recheck their own condition on waking.
 */
#include "lifecycle/lifecycle.hpp"

namespace tessalytack::lifecycle {

bool Lifecycle::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

bool Lifecycle::held() const {
  std::lock_guard lock(mutex_);
  return hold_open_;
}

void Lifecycle::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  // Waiters with different conditions share changed_, so waking just one could miss the right one.
  changed_.notify_all();
}

void Lifecycle::set_hold_open(bool held) {
  {
    std::lock_guard lock(mutex_);
    hold_open_ = held;
  }
  changed_.notify_all();
}

void Lifecycle::wait_while_held() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !hold_open_ || !running_; });
}

void Lifecycle::set_go(bool go) {
  {
    const std::lock_guard lock(mutex_);
    go_ = go;
  }
  changed_.notify_all();
}

bool Lifecycle::wait_for_go() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return go_ || !running_; });
  // Stopping wins: false even when go_ is also true.
  return running_;
}

void Lifecycle::wait_for_stop() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !running_; });
}

bool Lifecycle::sleep_unless_stopped(std::chrono::steady_clock::duration duration) const {
  std::unique_lock lock(mutex_);
  // wait_for answers the condition's final value, so other flag changes don't shorten the sleep.
  return !changed_.wait_for(lock, duration, [this] { return !running_; });
}

} // namespace tessalytack::lifecycle
