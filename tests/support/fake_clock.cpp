/*
 * Holds two readings under one mutex: `advance` moves both, while `set_utc` replaces the wall time
 * alone.
 */
#include "support/fake_clock.hpp"

namespace tessalytack::testing {

// The steady reading starts at one hour, so times up to an hour earlier do not go below zero.
FakeClock::FakeClock(UtcClockTime start) : utc_(start), steady_(std::chrono::hours(1)) {}

UtcClockTime FakeClock::utc_now() const {
  const std::lock_guard lock(mutex_);
  return utc_;
}

SteadyTime FakeClock::steady_now() const {
  const std::lock_guard lock(mutex_);
  return steady_;
}

void FakeClock::advance(std::chrono::nanoseconds by) {
  const std::lock_guard lock(mutex_);
  utc_ += std::chrono::duration_cast<UtcClockTime::duration>(by);
  steady_ += std::chrono::duration_cast<SteadyTime::duration>(by);
}

void FakeClock::set_utc(UtcClockTime at) {
  const std::lock_guard lock(mutex_);
  utc_ = at;
}

} // namespace tessalytack::testing
