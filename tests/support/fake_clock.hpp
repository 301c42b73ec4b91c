// A clock that stands still until the test moves it: both readings move together, by the same
// amount, so waits and dates agree. Any thread.
#pragma once

#include "base/clock.hpp"

#include <chrono>
#include <mutex>

namespace tessalytack::testing {

class FakeClock final : public Clock {
public:
  explicit FakeClock(UtcClockTime start);

  [[nodiscard]] UtcClockTime utc_now() const override;
  [[nodiscard]] SteadyTime steady_now() const override;

  void advance(std::chrono::nanoseconds by);
  // Moves the wall clock only, as a person setting the time does; the steady clock stays.
  void set_utc(UtcClockTime at);

private:
  mutable std::mutex mutex_;
  UtcClockTime utc_;    // guarded by mutex_
  SteadyTime steady_{}; // guarded by mutex_
};

} // namespace tessalytack::testing
