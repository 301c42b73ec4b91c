#include "sync/net/send_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tessalytack::sync::net {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1'048'576;

// Sends `count` small messages at `at` and answers how many went out without a wait.
int burst(SendLimiter& limiter, int count, SteadyTime at) {
  int sent = 0;
  for (int i = 0; i < count; ++i)
    if (limiter.try_acquire(12, at) == Duration::zero())
      ++sent;
  return sent;
}

double seconds(Duration wait) { return std::chrono::duration<double>(wait).count(); }

class Limiter : public ::testing::Test {
protected:
  SteadyTime start{1h};
  SendLimiter limiter{LimiterRates{}, start};
};

TEST_F(Limiter, FifteenGoAtOnceAndTheSixteenthAfterAFifteenthOfASecond) {
  EXPECT_EQ(burst(limiter, 15, start), 15);
  const Duration wait = limiter.try_acquire(12, start);
  EXPECT_NEAR(seconds(wait), 1.0 / 15, 1e-6);
  EXPECT_GT(limiter.try_acquire(12, start + wait - 1ms), Duration::zero());
  EXPECT_EQ(limiter.try_acquire(12, start + wait), Duration::zero());
}

TEST_F(Limiter, TheMessageCapIsTheDevicesShareButNeverBelowOne) {
  struct Case {
    unsigned devices;
    int at_once;
    double refill_seconds;
  };
  const Case cases[] = {{0, 15, 1.0 / 15}, {1, 15, 1.0 / 15}, {3, 5, 1.0 / 5}, {15, 1, 1.0}, {20, 1, 20.0 / 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.devices);
    SendLimiter fresh(LimiterRates{}, start);
    fresh.set_devices(c.devices, start);
    // Idle for a minute: the cap holds however long the device waited.
    const SteadyTime later = start + 60s;
    EXPECT_EQ(burst(fresh, 30, later), c.at_once);
    EXPECT_NEAR(seconds(fresh.try_acquire(12, later)), c.refill_seconds, 1e-6);
  }
}

TEST_F(Limiter, BytesComeBackAtTheByteRate) {
  // 8 MiB in a burst empties the byte bucket.
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(limiter.try_acquire(kMiB, start), Duration::zero());
  EXPECT_NEAR(seconds(limiter.try_acquire(kMiB, start)), 2.5, 1e-6);
  EXPECT_EQ(limiter.try_acquire(kMiB, start + 2500ms), Duration::zero());
}

TEST_F(Limiter, AMessageOverTheByteBurstWaitsForAFullBucket) {
  ASSERT_EQ(limiter.try_acquire(12 * kMiB, start), Duration::zero());
  EXPECT_DOUBLE_EQ(limiter.byte_tokens(), 0.0);
  EXPECT_NEAR(seconds(limiter.try_acquire(12 * kMiB, start)), 20.0, 1e-6);
  EXPECT_GT(limiter.try_acquire(12 * kMiB, start + 19s), Duration::zero());
  EXPECT_EQ(limiter.try_acquire(12 * kMiB, start + 20s), Duration::zero());
}

TEST_F(Limiter, TheSameCountDoesNotRefill) {
  ASSERT_EQ(burst(limiter, 15, start), 15);
  limiter.set_devices(1, start + 10s);
  EXPECT_DOUBLE_EQ(limiter.message_tokens(), 0.0);
  limiter.set_devices(0, start + 10s);
  EXPECT_DOUBLE_EQ(limiter.message_tokens(), 0.0);
}

TEST_F(Limiter, ALowerCountRaisesTheCapNotTheTokens) {
  limiter.set_devices(3, start);
  EXPECT_DOUBLE_EQ(limiter.message_tokens(), 5.0);
  ASSERT_EQ(burst(limiter, 5, start), 5);
  // One second at the share of three brings back 5 tokens, credited before the change.
  limiter.set_devices(1, start + 1s);
  EXPECT_DOUBLE_EQ(limiter.message_cap(), 15.0);
  EXPECT_NEAR(limiter.message_tokens(), 5.0, 1e-9);
  // From there it refills at the whole rate.
  limiter.refill(start + 1500ms);
  EXPECT_NEAR(limiter.message_tokens(), 12.5, 1e-9);
}

TEST_F(Limiter, WaitsNeverFallBelowAMillisecond) {
  ASSERT_EQ(burst(limiter, 15, start), 15);
  // Almost a whole token back: the shortfall is tiny, the wait is not.
  EXPECT_EQ(limiter.try_acquire(12, start + 66'666'000ns), 1ms);
}

} // namespace
} // namespace tessalytack::sync::net
