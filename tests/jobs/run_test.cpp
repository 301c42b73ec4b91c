// The run skeleton: what work hands back comes as steps on the run's queue (also when the work is
// dropped), a hold keeps steps back until resumed, a stop ends pauses at once and drops the
// starts still waiting, a pause cut short ends at once, and a coordinator sees a run gone whose
// steps were all dropped.
#include "jobs/coordinator.hpp"
#include "jobs/run.hpp"

#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessalytack::jobs {
namespace {

using namespace std::chrono_literals;

// A run whose steps the test posts and whose record the test reads once the run is quiet.
class TestRun final : public Run {
public:
  explicit TestRun(io::Runtime& runtime, io::HostLimit::Rules rules = {}) : Run(runtime, rules) {}

  // Runs `step` on the queue and waits for it.
  template <class F> void on_queue(F step) {
    std::promise<void> ran;
    post(
        [&] {
          step(*this);
          ran.set_value();
        },
        true);
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
  void note(std::string what) {
    const std::lock_guard lock(mutex_);
    notes_.push_back(std::move(what));
  }
  std::vector<std::string> notes() {
    const std::lock_guard lock(mutex_);
    return notes_;
  }

private:
  void on_stop() override { note("stopped"); }

  std::mutex mutex_;
  std::vector<std::string> notes_;
};

// Waits until the run's queue ran everything posted before.
void drain(TestRun& run) {
  run.on_queue([](TestRun&) {});
}

TEST(JobsRun, WhatWorkHandsBackComesAsAStepAlsoWhenTheWorkIsDropped) {
  const auto run = std::make_shared<TestRun>(testing::test_runtime());
  std::promise<std::vector<std::optional<int>>> got;
  auto seen = std::make_shared<std::vector<std::optional<int>>>();
  const auto handler = [run, seen, &got](std::optional<int> value) {
    EXPECT_FALSE(run->ended());
    seen->push_back(value);
    if (seen->size() == 2)
      got.set_value(*seen);
  };
  {
    Completion<int> answered(run, handler);
    Completion<int> dropped(run, handler);
    answered(7);
  }
  auto result = got.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<std::optional<int>>{7, std::nullopt}));
}

TEST(JobsRun, AHoldKeepsStepsBackUntilResumedExceptThoseThroughIt) {
  const auto run = std::make_shared<TestRun>(testing::test_runtime());
  run->on_queue([](TestRun& r) {
    r.hold();
    r.post([&r] { r.note("held"); });
    r.post([&r] { r.note("through"); }, true);
  });
  drain(*run);
  EXPECT_EQ(run->notes(), std::vector<std::string>{"through"});
  run->on_queue([](TestRun& r) { r.resume(); });
  EXPECT_EQ(run->notes(), (std::vector<std::string>{"through", "held"}));
  // Once ended, later steps are dropped unrun.
  std::promise<void> dropped;
  run->on_queue([&](TestRun& r) {
    r.end();
    r.post([&r, guard = std::shared_ptr<void>(nullptr, [&](void*) { dropped.set_value(); })] { r.note("late"); }, true);
  });
  ASSERT_EQ(dropped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(run->notes(), (std::vector<std::string>{"through", "held"}));
}

TEST(JobsRun, AStopEndsPausesAtOnceAndDropsTheStartsThatWait) {
  const auto run = std::make_shared<TestRun>(testing::test_runtime(), io::HostLimit::Rules{.slots = 1});
  // Kept past the stop, so that the second start still waits then.
  std::optional<io::HostLimit::Permit> kept;
  run->on_queue([&](TestRun& r) {
    r.acquire("a", [&r, &kept](io::HostLimit::Permit permit) {
      r.note("first");
      kept.emplace(std::move(permit));
    });
    r.acquire("b", [&r](io::HostLimit::Permit) { r.note("second"); });
    r.pause(1h, [&r](bool elapsed) { r.note(elapsed ? "elapsed" : "cut short"); });
  });
  drain(*run);
  ASSERT_EQ(run->notes(), std::vector<std::string>{"first"});
  run->stop();
  drain(*run);
  kept.reset();
  // A start asked for after the stop is never made.
  run->on_queue([](TestRun& r) { r.acquire("c", [&r](io::HostLimit::Permit) { r.note("third"); }); });
  drain(*run);
  EXPECT_EQ(run->notes(), (std::vector<std::string>{"first", "cut short", "stopped"}));
}

TEST(JobsRun, APauseCutShortEndsAtOnceAndOnlyOnce) {
  const auto run = std::make_shared<TestRun>(testing::test_runtime());
  std::uint64_t long_one = 0;
  std::uint64_t short_one = 0;
  run->on_queue([&](TestRun& r) {
    long_one = r.pause(1h, [&r](bool elapsed) { r.note(elapsed ? "hour elapsed" : "hour cut short"); });
  });
  run->on_queue([&](TestRun& r) { r.cut_short(long_one); });
  EXPECT_EQ(run->notes(), std::vector<std::string>{"hour cut short"});
  // Made only now, so that its end cannot come before the hour is cut short on a busy machine.
  run->on_queue([&](TestRun& r) {
    short_one = r.pause(1ms, [&r](bool elapsed) { r.note(elapsed ? "moment elapsed" : "moment cut short"); });
  });
  for (int i = 0; i < 1000 && run->notes().size() < 2; ++i)
    std::this_thread::sleep_for(10ms);
  // A pause that is over is not told again, nor one cut short already.
  run->on_queue([&](TestRun& r) {
    r.cut_short(short_one);
    r.cut_short(long_one);
  });
  run->stop();
  drain(*run);
  EXPECT_EQ(run->notes(), (std::vector<std::string>{"hour cut short", "moment elapsed", "stopped"}));
}

TEST(JobsCoordinator, ARunWhoseStepsWereDroppedIsGoneAndItsSlotFree) {
  Coordinator runs;
  {
    io::Runtime runtime{tessalytack::testing::system_clock(),
                        {.io_threads = 1, .blocking_threads = 1, .task_threads = 1}};
    runtime.stop();
    auto run = std::make_shared<TestRun>(runtime);
    Coordinator::Ticket ticket;
    {
      const Coordinator::Lock control = runs.lock();
      ticket = runs.occupy(control);
      runs.set_run(control, run);
    }
    EXPECT_TRUE(runs.running());
    // The run's ticket goes with its last step, which the stopped runtime drops unrun.
    run->post([run, ticket = std::move(ticket)] {});
    run.reset();
  }
  runs.wait_until_idle();
  EXPECT_FALSE(runs.running());
  // The slot taken again is released by its own ticket only.
  Coordinator::Ticket first;
  Coordinator::Ticket second;
  {
    const Coordinator::Lock control = runs.lock();
    first = runs.occupy(control);
  }
  first.vacate();
  {
    const Coordinator::Lock control = runs.lock();
    second = runs.occupy(control);
  }
  first.release();
  EXPECT_TRUE(runs.running());
  second.release();
  EXPECT_FALSE(runs.running());
  runs.wait_until_idle();
}

} // namespace
} // namespace tessalytack::jobs
