// The sync service's two paths that must stay cheap, each beside its floor timed in the same run:
// 8 threads appending 50,000 lines each to the sync log (p99 of one append, goal at most 20 µs,
// beside building the same line alone; every line written or counted as dropped), and a batch
// of 20,000 new bookmarks through the library adapter (lock, replica check, index pause and
// re-index, transaction) beside the engine's apply_changes in one transaction on a copy of the
// same library (ratio, goal at most 1.3).
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "remote_groups.hpp"
#include "synced_library.hpp"

#include "base/clock.hpp"
#include "base/try.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "sync/apply/apply.hpp"
#include "sync/replica.hpp"
#include "sync_service/sync_library.hpp"
#include "sync_service/sync_log.hpp"

#include "tests/support/temp_env.hpp"
#include "tests/support/test_runtime.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace {

using namespace tessalytack;
using Seconds = std::chrono::duration<double>;
using Nanos = std::chrono::nanoseconds;

constexpr int kThreads = 8;
constexpr int kAppendsPerThread = 50'000;
constexpr std::int64_t kGroups = 20'000;
const sync::Uuid kReplica = *sync::Uuid::parse("5b1f0c8e-2f4a-4d3b-9e6a-7c8d9e0f1a2b");
const sync::Uuid kSender = *sync::Uuid::parse("9c2e1d7f-3a5b-4c6d-8e9f-0a1b2c3d4e5f");

// The time below which `per_mille` thousandths of the samples fall, in microseconds.
double micros_at(std::vector<Nanos>& samples, std::size_t per_mille) {
  const auto at =
      samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size() * per_mille / 1000, samples.size() - 1));
  std::nth_element(samples.begin(), at, samples.end());
  return std::chrono::duration<double, std::micro>(*at).count();
}

// Runs `each(thread, i)` kThreads × kAppendsPerThread times on kThreads threads, timing every call.
// The threads start together, so that every call meets the others' as a caller's would.
template <class F> std::vector<Nanos> timed_on_threads(const F& each) {
  std::vector<std::vector<Nanos>> per_thread(kThreads);
  std::vector<std::thread> threads;
  std::latch start(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      per_thread[t].reserve(kAppendsPerThread);
      start.arrive_and_wait();
      for (int i = 0; i < kAppendsPerThread; ++i) {
        const auto start = std::chrono::steady_clock::now();
        each(t, i);
        per_thread[t].push_back(std::chrono::steady_clock::now() - start);
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  std::vector<Nanos> all;
  for (const auto& samples : per_thread)
    all.insert(all.end(), samples.begin(), samples.end());
  return all;
}

void BM_LogAppends(benchmark::State& state) {
  const SystemClock clock;
  for (auto _ : state) {
    tessalytack::testing::TempDir folder;
    // The floor builds the same line the same way, into a string each thread reuses, as the log does.
    std::vector<Nanos> floor = timed_on_threads([&](int t, int i) {
      thread_local std::string line;
      sync_service::build_log_line(line, clock.utc_now(), fmt::format("client {} sent change {} to 0a1b2c3d", t, i));
      benchmark::DoNotOptimize(line.data());
    });
    const auto log = sync_service::SyncLog::create(folder.path(), clock);
    std::vector<Nanos> appends = timed_on_threads(
        [&](int t, int i) { log->append(clock.utc_now(), fmt::format("client {} sent change {} to 0a1b2c3d", t, i)); });
    log->flush(std::chrono::seconds(30));
    const auto counts = log->counts();
    state.counters["p50_us"] = micros_at(appends, 500);
    state.counters["p99_us"] = micros_at(appends, 990);
    state.counters["p999_us"] = micros_at(appends, 999);
    state.counters["floor_p50_us"] = micros_at(floor, 500);
    state.counters["floor_p99_us"] = micros_at(floor, 990);
    state.counters["floor_p999_us"] = micros_at(floor, 999);
    state.counters["p99_ratio"] = state.counters["p99_us"] / state.counters["floor_p99_us"];
    state.counters["appended"] = static_cast<double>(counts.appended);
    state.counters["written"] = static_cast<double>(counts.written);
    state.counters["dropped"] = static_cast<double>(counts.dropped);
    state.counters["all_accounted"] = counts.written + counts.dropped == counts.appended ? 1 : 0;
  }
}

bench::TemplateLibrary& library() {
  static bench::TemplateLibrary instance(
      "bench-sync-service", bench::LibraryShape{.bookmarks = 20'000, .tags = 200, .collections = 50, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 10'000, kReplica);
    return true;
  }();
  (void)prepared;
  return instance;
}

std::vector<sync::Group> batch() {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::uint64_t hlc = static_cast<std::uint64_t>(millis.count()) << 16;
  std::vector<sync::Group> groups;
  groups.reserve(kGroups);
  for (std::int64_t number = 0; number < kGroups; ++number)
    groups.push_back(bench::whole_remote_bookmark(number, sync::Clock{hlc + static_cast<std::uint64_t>(number), kSender,
                                                                      static_cast<std::uint64_t>(number + 1)}));
  return groups;
}

void BM_AdapterBatch(benchmark::State& state) {
  Seconds best_adapter = Seconds::max();
  Seconds best_direct = Seconds::max();
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::vector<sync::Group> groups = batch();

    db::Connection direct = library().copy(fmt::format("direct-{}", round));
    MUST(sync::attach_capture(direct));
    auto start = std::chrono::steady_clock::now();
    MUST(direct.execute_batch("BEGIN IMMEDIATE"));
    benchmark::DoNotOptimize(MUST(sync::apply_changes(direct, groups)).bookmark_ids.data());
    MUST(direct.execute_batch("COMMIT"));
    best_direct = std::min(best_direct, Seconds(std::chrono::steady_clock::now() - start));

    db::Connection through = library().copy(fmt::format("adapter-{}", round));
    MUST(sync::attach_capture(through));
    auto db = library_db::db_state_new(std::move(through), std::make_shared<offline::LibraryEffects>(),
                                       tessalytack::testing::test_runtime().make_serial());
    sync_service::SyncLibrary adapter(db, kReplica, std::make_shared<std::atomic<bool>>(false));
    start = std::chrono::steady_clock::now();
    auto applied = adapter.apply_changes(groups);
    best_adapter = std::min(best_adapter, Seconds(std::chrono::steady_clock::now() - start));
    if (!applied)
      state.SkipWithError(applied.error().message().c_str());
  }
  state.counters["adapter_ms"] = best_adapter.count() * 1000;
  state.counters["direct_ms"] = best_direct.count() * 1000;
  state.counters["ratio"] = best_adapter / best_direct;
}

} // namespace

BENCHMARK(BM_LogAppends)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AdapterBatch)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
