// The time the services take: the wall clock in UTC, for what is stored and shown, and the
// steady clock, for waits and spacing. The program makes the system one once and hands it down;
// tests hand down one they move by hand. Any thread.
#pragma once

#include <chrono>

namespace tessalytack {

using UtcClockTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual UtcClockTime utc_now() const = 0;
  [[nodiscard]] virtual SteadyTime steady_now() const = 0;
};

class SystemClock final : public Clock {
public:
  [[nodiscard]] UtcClockTime utc_now() const override { return std::chrono::system_clock::now(); }
  [[nodiscard]] SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace tessalytack
