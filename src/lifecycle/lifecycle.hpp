// The lifecycle flags every long-running loop waits on: `running` (true until the program quits),
// `hold_open` (false unless something asks the library-open thread to wait) and `go` (true unless
// something pauses the feed loop). Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tessalytack::lifecycle {

class Lifecycle {
public:
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  [[nodiscard]] bool running() const;
  [[nodiscard]] bool held() const;

  // Sets `running` to false for good and wakes every wait and sleep, so each loop ends its pass
  // and returns before the program tears down what the loops use.
  void stop();
  void set_hold_open(bool held);
  void set_go(bool go);

  // Blocks while `hold_open` is true; returns at once when it is false or the program stops.
  void wait_while_held() const;
  // Blocks while `go` is false; false when the program stopped first.
  [[nodiscard]] bool wait_for_go() const;
  // Blocks until stop().
  void wait_for_stop() const;
  // Sleeps for the duration unless the program stops first; true when the whole time passed.
  [[nodiscard]] bool sleep_unless_stopped(std::chrono::steady_clock::duration duration) const;

private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  bool running_ = true;
  bool hold_open_ = false;
  bool go_ = true;
};

} // namespace tessalytack::lifecycle
