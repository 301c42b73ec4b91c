// The runtime's executors: a serial executor runs one piece at a time in order on the blocking
// pool, stop() lets running work finish and drops the rest, and a scope refuses late deliveries.
#include "io/runtime.hpp"
#include "io/scope.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace tessalytack::io {
namespace {

// A promise whose future breaks when the work holding it is dropped unrun.
bool ran(std::future<void>& done) {
  // get() blocks until the promise is either set or destroyed, so callers need not know whether
  // the work has been dropped yet. It also uses up the future, so each one can be asked once.
  try {
    done.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

TEST(Runtime, ASerialExecutorRunsOnePieceAtATimeInOrderOnTheBlockingPool) {
  // Four blocking threads make an overlap possible; with one, the order would hold even without a
  // serial executor.
  Runtime runtime(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 4, .task_threads = 1});
  const Serial serial = runtime.make_serial();
  std::atomic<bool> inside = false;
  // Plain variables are enough here because the pieces run one after another, and the test reads
  // them only after the last piece has set its promise.
  std::vector<int> order;
  bool overlapped = false;
  bool off_pool = false;
  std::promise<void> last;
  for (int i = 0; i < 200; ++i)
    serial.run([&, i] {
      // exchange gives true if another piece has set the flag and not yet cleared it. Once an
      // overlap is seen, the result stays true.
      overlapped = overlapped || inside.exchange(true);
      off_pool = off_pool || !Runtime::on_blocking_pool() || !serial.running_here();
      order.push_back(i);
      inside = false;
      if (i == 199)
        last.set_value();
    });
  last.get_future().wait();
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(off_pool);
  ASSERT_EQ(order.size(), 200U);
  for (int i = 0; i < 200; ++i)
    EXPECT_EQ(order[i], i);
  // The test's own thread is not running a piece of the serial executor, even though it made it.
  EXPECT_FALSE(serial.running_here());
}

TEST(Runtime, ItsOwnThreadsFindItAndNoOtherThreadDoes) {
  // Two runtimes at once, so here() has to name the right one and not just any that exists.
  Runtime one(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  Runtime other(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  std::promise<Runtime*> task;
  std::promise<Runtime*> blocking;
  std::promise<Runtime*> serial;
  one.run_task([&] { task.set_value(Runtime::here()); });
  other.run_blocking([&] { blocking.set_value(Runtime::here()); });
  other.make_serial().run([&] { serial.set_value(Runtime::here()); });
  EXPECT_EQ(task.get_future().get(), &one);
  EXPECT_EQ(blocking.get_future().get(), &other);
  EXPECT_EQ(serial.get_future().get(), &other);
  EXPECT_EQ(Runtime::here(), nullptr);
}

TEST(Runtime, StopLetsRunningWorkFinishAndDropsWhatHasNotStarted) {
  Runtime runtime(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  const Serial serial = runtime.make_serial();
  std::promise<void> started;
  std::promise<void> release;
  std::promise<void> running_done;
  // Occupies the only blocking thread until released, so whatever is queued next cannot start.
  runtime.run_blocking([&] {
    started.set_value();
    release.get_future().wait();
    running_done.set_value();
  });
  started.get_future().wait();
  // Behind the running piece on the one blocking thread.
  std::promise<void> queued;
  std::promise<void> queued_serial;
  // Futures are taken before the promises move into the closures. Each closure then owns its
  // promise, and dropping it unrun breaks the future.
  auto queued_done = queued.get_future();
  auto queued_serial_done = queued_serial.get_future();
  runtime.run_blocking([done = std::move(queued)]() mutable { done.set_value(); });
  serial.run([done = std::move(queued_serial)]() mutable { done.set_value(); });

  // stop() waits for the running piece, which in turn waits for the release below, so calling it
  // on this thread would deadlock.
  std::thread stopping([&] { runtime.stop(); });
  // Releasing before the stop has begun would free the blocking thread to run the queued pieces,
  // which must be dropped.
  while (runtime.running())
    std::this_thread::yield();
  release.set_value();
  stopping.join();

  auto running = running_done.get_future();
  EXPECT_TRUE(ran(running));
  EXPECT_FALSE(ran(queued_done));
  EXPECT_FALSE(ran(queued_serial_done));
  // Refused once stopped, each kind of hop.
  std::promise<void> late_task;
  std::promise<void> late_blocking;
  std::promise<void> late_serial;
  auto late = std::vector<std::future<void>>{};
  late.push_back(late_task.get_future());
  late.push_back(late_blocking.get_future());
  late.push_back(late_serial.get_future());
  runtime.run_task([done = std::move(late_task)]() mutable { done.set_value(); });
  runtime.run_blocking([done = std::move(late_blocking)]() mutable { done.set_value(); });
  serial.run([done = std::move(late_serial)]() mutable { done.set_value(); });
  // A refused closure is destroyed with its promise, so these calls return false and do not hang.
  for (auto& each : late)
    EXPECT_FALSE(ran(each));
}

TEST(Runtime, ATaskThatWaitsForAStepDuringStopStillGetsIt) {
  Runtime runtime(tessalytack::testing::system_clock(), {.io_threads = 1, .blocking_threads = 1, .task_threads = 1});
  std::promise<void> task_started;
  std::promise<void> release;
  std::promise<bool> step_ran;
  runtime.run_task([&] {
    task_started.set_value();
    release.get_future().wait();
    std::promise<void> step;
    auto stepped = step.get_future();
    // Work handed over by a task that is still running must be accepted even while stop() is under
    // way, or the task would lose a step it depends on.
    runtime.run_blocking([step = std::move(step)]() mutable { step.set_value(); });
    // Holds the task until its step has run or been dropped; a dropped step would report false.
    step_ran.set_value(ran(stepped));
  });
  task_started.get_future().wait();
  // With no wait on running() here, the step may be queued before or after the stop begins, and
  // the result has to be true either way.
  std::thread stopping([&] { runtime.stop(); });
  release.set_value();
  stopping.join();
  EXPECT_TRUE(step_ran.get_future().get());
}

TEST(Scope, ADeliveryAfterTheScopeClosedDoesNotRun) {
  // Optional, so that the scope can be destroyed in mid-test while its token lives on.
  std::optional<Scope> scope(std::in_place);
  const Token token = scope->token();
  int delivered = 0;
  EXPECT_TRUE(token.deliver([&] { ++delivered; }));
  EXPECT_FALSE(token.cancelled());
  scope.reset();
  EXPECT_FALSE(token.deliver([&] { ++delivered; }));
  EXPECT_TRUE(token.cancelled());
  // A default token belongs to no scope and counts as cancelled from the start.
  EXPECT_TRUE(Token().cancelled());
  // Still 1: the refused delivery returned false without calling its function.
  EXPECT_EQ(delivered, 1);
}

} // namespace
} // namespace tessalytack::io
