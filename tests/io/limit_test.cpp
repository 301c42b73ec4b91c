// The asynchronous limit: waiters are called back in order of arrival, never more at once than
// its slots, without a thread waiting for them.
#include "io/limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessalytack::io {
namespace {

TEST(Limit, GrantsSlotsInOrderOfArrivalAndNeverMoreThanItHas) {
  Limit limit(2);
  std::vector<std::optional<Limit::Permit>> permits(5);
  std::vector<int> granted;
  for (int i = 0; i < 5; ++i)
    limit.acquire([&, i](Limit::Permit permit) {
      granted.push_back(i);
      permits[i].emplace(std::move(permit));
    });
  // Two at once, the other three wait with no thread of their own.
  EXPECT_EQ(granted, (std::vector<int>{0, 1}));
  EXPECT_EQ(limit.in_use(), 2U);
  permits[1].reset();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2}));
  permits[0].reset();
  permits[2].reset();
  EXPECT_EQ(granted, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(limit.in_use(), 2U);
  permits[3].reset();
  permits[4].reset();
  EXPECT_EQ(limit.in_use(), 0U);
}

TEST(Limit, WaitersWhosePermitsEndAtOnceAreHandedOnInALoop) {
  Limit limit(1);
  std::optional<Limit::Permit> first;
  limit.acquire([&](Limit::Permit permit) { first.emplace(std::move(permit)); });
  int granted = 0;
  // Deep enough that handing on by nested calls would overflow the stack.
  for (int i = 0; i < 200000; ++i)
    limit.acquire([&](Limit::Permit) { ++granted; });
  first.reset();
  EXPECT_EQ(granted, 200000);
  EXPECT_EQ(limit.in_use(), 0U);
}

TEST(Limit, APermitMayOutliveItsLimitAndWaitersLeftAreDroppedUncalled) {
  std::optional<Limit::Permit> kept;
  bool late = false;
  {
    Limit limit(1);
    limit.acquire([&](Limit::Permit permit) { kept.emplace(std::move(permit)); });
    limit.acquire([&](Limit::Permit) { late = true; });
  }
  kept.reset();
  EXPECT_FALSE(late);
}

} // namespace
} // namespace tessalytack::io
