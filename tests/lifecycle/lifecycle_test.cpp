/*
 * Drives one Lifecycle from two sides: waits and sleeps block on std::async threads while the test
 * thread stops the program or releases the hold. A short wait that times out shows a call is
 * blocked, and a long one leaves slow machines time to see it return. Each Lifecycle is declared
 * before its futures, because a std::async future joins its thread on destruction.
 */
#include "lifecycle/clock.hpp"
#include "lifecycle/lifecycle.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tessalytack::lifecycle {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, StartsRunningAndNotHeld) {
  Lifecycle lifecycle;
  EXPECT_TRUE(lifecycle.running());
  EXPECT_FALSE(lifecycle.held());
  lifecycle.wait_while_held(); // returns at once
  EXPECT_TRUE(lifecycle.sleep_unless_stopped(0s));
}

TEST(Lifecycle, StopEndsEveryWaitAndSleep) {
  Lifecycle lifecycle;
  LifecycleSleeper sleeper(lifecycle);
  lifecycle.set_hold_open(true);
  auto sleeping = std::async(std::launch::async, [&] { return sleeper.sleep_for(std::chrono::hours(1)); });
  auto stopped = std::async(std::launch::async, [&] { lifecycle.wait_for_stop(); });
  auto held = std::async(std::launch::async, [&] { lifecycle.wait_while_held(); });
  // These 50 ms also count for the held waiter, so the next line can ask with no wait of its own.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(held.wait_for(0ms), std::future_status::timeout);

  lifecycle.stop();
  // An hour-long sleep that ended at once, well before any slow machine could mistake it.
  ASSERT_EQ(sleeping.wait_for(10s), std::future_status::ready);
  // False tells the caller that the sleep was cut short by a stop.
  EXPECT_FALSE(sleeping.get());
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
  // The stop lasts: a sleep begun after it is refused too.
  EXPECT_FALSE(sleeper.sleep_for(std::chrono::hours(1)));
}

TEST(Lifecycle, ReleasingTheHoldLetsTheWaiterGo) {
  Lifecycle lifecycle;
  lifecycle.set_hold_open(true);
  auto held = std::async(std::launch::async, [&] { lifecycle.wait_while_held(); });
  EXPECT_EQ(held.wait_for(50ms), std::future_status::timeout);
  lifecycle.set_hold_open(false);
  EXPECT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(lifecycle.running());
}

} // namespace
} // namespace tessalytack::lifecycle
