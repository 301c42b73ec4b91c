// The per-host limit: slots over all hosts and per host handed out in order of arrival, a host
// that must wait holding up no other, a host's rest waited for on an io timer, and waiters of a
// cancelled scope dropped uncalled.
#include "io/host_limit.hpp"

#include "io/runtime.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::io {
namespace {

using namespace std::chrono_literals;

// Records who was granted, in order, and keeps their permits until released by name.
struct Grants {
  std::vector<std::string> order;
  std::map<std::string, std::optional<HostLimit::Permit>> held;

  HostLimit::Granted keep(std::string name) {
    return [this, name = std::move(name)](HostLimit::Permit permit) {
      order.push_back(name);
      held[name].emplace(std::move(permit));
    };
  }
  void release(const std::string& name) { held.at(name).reset(); }
};

// Marks its flag when the waiter holding it is destroyed.
struct Gone {
  bool* flag;
  explicit Gone(bool* f) : flag(f) {}
  Gone(Gone&& other) noexcept : flag(std::exchange(other.flag, nullptr)) {}
  Gone& operator=(Gone&&) = delete;
  ~Gone() {
    if (flag)
      *flag = true;
  }
};

class HostLimitTest : public ::testing::Test {
protected:
  Runtime runtime{tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1}};
  Scope scope;
};

TEST_F(HostLimitTest, SlotsGoInOrderOfArrivalAndABusyHostHoldsUpNoOther) {
  struct Case {
    const char* name;
    HostLimit::Rules rules;
    // Each waiter is "host/n"; the releases come one by one after the first hand-out.
    std::vector<std::string> waiters;
    std::vector<std::string> releases;
    std::vector<std::string> granted;
  };
  const Case cases[] = {
      {"one per host",
       {.slots = 3, .per_host = 1},
       {"a/0", "a/1", "b/0", "c/0", "d/0"},
       {"b/0", "a/0"},
       {"a/0", "b/0", "c/0", "d/0", "a/1"}},
      {"two per host",
       {.slots = 3, .per_host = 2},
       {"a/0", "a/1", "a/2", "b/0"},
       {"a/0"},
       {"a/0", "a/1", "b/0", "a/2"}},
      {"one slot over all", {.slots = 1, .per_host = 4}, {"a/0", "b/0", "a/1"}, {"a/0", "b/0"}, {"a/0", "b/0", "a/1"}},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    HostLimit limit(runtime.io_executor(), each.rules);
    Grants grants;
    for (const std::string& waiter : each.waiters)
      limit.acquire(waiter.substr(0, waiter.find('/')), scope.token(), grants.keep(waiter));
    EXPECT_LE(limit.in_use(), each.rules.slots);
    for (const std::string& name : each.releases)
      grants.release(name);
    EXPECT_EQ(grants.order, each.granted);
    EXPECT_EQ(limit.waiting(), 0U);
  }
}

TEST_F(HostLimitTest, AHostRestsAfterEachPieceWithoutHoldingUpTheOthers) {
  HostLimit limit(runtime.io_executor(), {.slots = 2, .per_host = 1, .spacing = 100ms});
  Grants grants;
  limit.acquire("a", scope.token(), grants.keep("a/0"));
  std::promise<std::chrono::steady_clock::time_point> rested;
  limit.acquire("a", scope.token(), [&](HostLimit::Permit) { rested.set_value(std::chrono::steady_clock::now()); });
  ASSERT_EQ(grants.order, std::vector<std::string>{"a/0"});
  const auto ended = std::chrono::steady_clock::now();
  grants.release("a/0");
  // While "a" rests, its slot goes to another host at once.
  limit.acquire("b", scope.token(), grants.keep("b/0"));
  EXPECT_EQ(grants.order, (std::vector<std::string>{"a/0", "b/0"}));
  auto next = rested.get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_GE(next.get() - ended, 100ms);
}

TEST_F(HostLimitTest, WaitersOfACancelledScopeAreDroppedUncalledAndTheirTurnPasses) {
  HostLimit limit(runtime.io_executor(), {.slots = 1, .per_host = 1});
  Grants grants;
  limit.acquire("a", scope.token(), grants.keep("first"));
  Scope other;
  bool swept_called = false;
  bool swept_gone = false;
  limit.acquire("a", other.token(), [&, gone = Gone(&swept_gone)](HostLimit::Permit) { swept_called = true; });
  bool skipped_called = false;
  bool skipped_gone = false;
  Scope later;
  limit.acquire("b", later.token(), [&, gone = Gone(&skipped_gone)](HostLimit::Permit) { skipped_called = true; });
  limit.acquire("c", scope.token(), grants.keep("kept"));
  other.close();
  // sweep() drops at once what a cancelled scope left waiting.
  limit.sweep();
  EXPECT_TRUE(swept_gone);
  EXPECT_EQ(limit.waiting(), 2U);
  // Cancelled after the sweep: dropped when its turn comes, and the slot goes to the next.
  later.close();
  grants.release("first");
  EXPECT_TRUE(skipped_gone);
  EXPECT_FALSE(swept_called);
  EXPECT_FALSE(skipped_called);
  EXPECT_EQ(grants.order, (std::vector<std::string>{"first", "kept"}));
  EXPECT_EQ(limit.in_use(), 1U);
}

TEST_F(HostLimitTest, APermitMayOutliveItsLimitAndWaitersLeftAreDropped) {
  std::optional<HostLimit::Permit> kept;
  bool late = false;
  bool resting = false;
  {
    HostLimit limit(runtime.io_executor(), {.slots = 2, .per_host = 1, .spacing = 20ms});
    limit.acquire("a", scope.token(), [&](HostLimit::Permit permit) { kept.emplace(std::move(permit)); });
    limit.acquire("a", scope.token(), [&](HostLimit::Permit) { late = true; });
    std::optional<HostLimit::Permit> rests;
    limit.acquire("b", scope.token(), [&](HostLimit::Permit permit) { rests.emplace(std::move(permit)); });
    limit.acquire("b", scope.token(), [&](HostLimit::Permit) { resting = true; });
    // "b" now rests on a timer that fires after the limit is gone.
    rests.reset();
  }
  kept.reset();
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(late);
  EXPECT_FALSE(resting);
}

TEST_F(HostLimitTest, WaitersWhosePermitsEndAtOnceAreHandedOnInALoop) {
  HostLimit limit(runtime.io_executor(), {.slots = 1, .per_host = 1});
  std::optional<HostLimit::Permit> first;
  limit.acquire("a", scope.token(), [&](HostLimit::Permit permit) { first.emplace(std::move(permit)); });
  int granted = 0;
  // Deep enough that handing on by nested calls would overflow the stack.
  for (int i = 0; i < 200000; ++i)
    limit.acquire("a", scope.token(), [&](HostLimit::Permit) { ++granted; });
  first.reset();
  EXPECT_EQ(granted, 200000);
  EXPECT_EQ(limit.in_use(), 0U);
}

} // namespace
} // namespace tessalytack::io
