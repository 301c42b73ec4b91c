// The clock and the sleeper that loops take their time from, so that tests run them on simulated
// time: the clock is the program's (base/clock.hpp), the sleeper ends early when the program
// stops. Any thread.
#pragma once

#include "base/clock.hpp"
#include "lifecycle/lifecycle.hpp"

#include <chrono>

namespace tessalytack::lifecycle {

using WallTime = UtcClockTime;
using tessalytack::Clock;

class Sleeper {
public:
  virtual ~Sleeper() = default;
  // Waits for the duration; false when the program is stopping and the loop should end.
  [[nodiscard]] virtual bool sleep_for(std::chrono::seconds duration) = 0;
};

// Real sleeps that the lifecycle's stop() cuts short.
class LifecycleSleeper final : public Sleeper {
public:
  explicit LifecycleSleeper(const Lifecycle& lifecycle) : lifecycle_(lifecycle) {}
  bool sleep_for(std::chrono::seconds duration) override { return lifecycle_.sleep_unless_stopped(duration); }

private:
  const Lifecycle& lifecycle_;
};

} // namespace tessalytack::lifecycle
