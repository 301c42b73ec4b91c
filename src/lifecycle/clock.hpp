// The clock and the sleeper that loops take their time from, so that tests run them on simulated
// time. Any thread.
#pragma once

#include "lifecycle/lifecycle.hpp"

#include <chrono>

namespace tessalytack::lifecycle {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual WallTime now() const = 0;
};

class Sleeper {
public:
  virtual ~Sleeper() = default;
  // Waits for the duration; false when the program is stopping and the loop should end.
  [[nodiscard]] virtual bool sleep_for(std::chrono::seconds duration) = 0;
};

class SystemClock final : public Clock {
public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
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
