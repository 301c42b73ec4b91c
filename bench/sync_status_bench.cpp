// The sync status on a library of 100,000 bookmarks with its count cached (p50 of one
// computation, goal at most 50 µs) beside one "SELECT 1" on the same connection in the same run,
// and how many "sync-status" events a first sync of 20,000 bookmarks sends: progress events at
// the worker's rate, throttled to four a second.
#include "library_generator.hpp"

#include "base/clock.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "sync_service/sync_status.hpp"

#include "tests/support/temp_env.hpp"
#include "tests/support/test_runtime.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace {

using namespace tessalytack;
using Nanos = std::chrono::nanoseconds;

double p50_micros(std::vector<Nanos>& samples) {
  const auto at = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), at, samples.end());
  return std::chrono::duration<double, std::micro>(*at).count();
}

class CountingSink final : public events::EventSink {
public:
  void emit(events::EventName, events::Json) override { ++count; }
  std::size_t count = 0;
};

void BM_StatusWithCachedCount(benchmark::State& state) {
  tessalytack::testing::TempDir dir;
  SystemClock clock;
  auto db = library_db::db_state_new(bench::generate_library(dir / "tessalytack.db"),
                                     std::make_shared<offline::LibraryEffects>(),
                                     tessalytack::testing::test_runtime().make_serial());
  auto sync = sync_service::init_sync(dir / "tessalytack.db", clock, "1.4.0");
  CountingSink sink;
  const sync_service::SyncSurroundings surroundings{.state = sync,
                                                    .service_address = "wss://relay.example/v1/sync",
                                                    .app_version = "1.4.0",
                                                    .clock = &clock,
                                                    .events = &sink,
                                                    .library = [&db] { return db; }};
  (void)sync_service::compute_sync_status(surroundings);
  constexpr int kRuns = 20'000;
  std::vector<Nanos> status(kRuns);
  std::vector<Nanos> floor(kRuns);
  for (auto _ : state) {
    for (int i = 0; i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(sync_service::compute_sync_status(surroundings));
      status[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now() - start;
    }
    for (int i = 0; i < kRuns; ++i) {
      const auto start = std::chrono::steady_clock::now();
      {
        auto held = db->conn();
        benchmark::DoNotOptimize(db::query_value<std::int64_t>(**held, "SELECT 1"));
      }
      floor[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now() - start;
    }
  }
  state.counters["p50_us"] = p50_micros(status);
  state.counters["select1_p50_us"] = p50_micros(floor);
}

// One progress event per page of 50 bookmarks, as fast as the pages come, through the worker's
// throttle: the statuses sent per second of the first sync.
void BM_StatusEventsOfAFirstSync(benchmark::State& state) {
  constexpr int kBookmarks = 20'000;
  constexpr int kPage = 50;
  for (auto _ : state) {
    sync_service::StatusThrottle throttle;
    std::size_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int done = 0; done < kBookmarks; done += kPage) {
      if (throttle.offer(std::chrono::steady_clock::now()))
        ++sent;
      // A page's apply, as the session takes it.
      const auto page_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
      while (std::chrono::steady_clock::now() < page_end) {
      }
    }
    // The last state always goes.
    if (throttle.due())
      ++sent;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["events"] = static_cast<double>(sent);
    state.counters["pages"] = kBookmarks / kPage;
    state.counters["events_per_second"] = static_cast<double>(sent) / seconds;
  }
}

} // namespace

BENCHMARK(BM_StatusWithCachedCount)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StatusEventsOfAFirstSync)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
