// The first sync of a library of 100,000 bookmarks with 50,000 tag links into an empty library
// between two sync sessions in this process, through the in-process test relay, with nothing
// pacing the sends: its CPU time against the floor timed in the same run, changes_since and
// apply_changes called directly between copies of the same two libraries (ratio, goal at most
// 1.5), with the peak resident memory of the sessions' run (peak_MiB).
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"
#include "synced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/apply/apply.hpp"
#include "sync/capture.hpp"
#include "sync/replica.hpp"
#include "sync/store/delta.hpp"
#include "sync/store/store.hpp"
#include "tests/sync/session_network.hpp"

#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>

namespace {

using namespace tessalytack;

constexpr std::uint64_t kPageLimit = 2'097'152;
const sync::Uuid kSource = *sync::Uuid::parse("5b1f0c8e-2f4a-4d3b-9e6a-7c8d9e0f1a2b");
const sync::Uuid kTarget = *sync::Uuid::parse("9c2e1d7f-3a5b-4c6d-8e9f-0a1b2c3d4e5f");

bench::TemplateLibrary& source_library() {
  static bench::TemplateLibrary instance("bench-sync-session-from",
                                         bench::LibraryShape{.bookmarks = 100'000, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 50'000, kSource);
    return true;
  }();
  (void)prepared;
  return instance;
}

bench::TemplateLibrary& empty_library() {
  static bench::TemplateLibrary instance(
      "bench-sync-session-to", bench::LibraryShape{.bookmarks = 0, .tags = 0, .collections = 0, .trashed = 0});
  static const bool prepared = [] {
    bench::make_synced(instance.connection(), 0, kTarget);
    return true;
  }();
  (void)prepared;
  return instance;
}

db::Connection copy_of(bench::TemplateLibrary& library, const std::string& name) {
  db::Connection connection = library.copy(name);
  MUST(sync::attach_capture(connection));
  return connection;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::int64_t bookmarks_in(db::Connection& connection) {
  return MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks"));
}

// The floor: the same delta read and applied batch by batch, each in a transaction with its
// covers merged, as a session does after a batch that applied whole.
void floor_sync(db::Connection& from, db::Connection& to) {
  const sync::VersionVector peer = MUST(sync::load_vector(to));
  std::optional<sync::DeltaCursor> cursor;
  sync::DeltaMemo memo;
  for (;;) {
    const auto delta = MUST(sync::changes_since(from, peer, cursor, kPageLimit, 4, &memo));
    for (const auto& batch : delta.batches) {
      MUST(to.execute_batch("BEGIN IMMEDIATE"));
      (void)MUST(sync::apply_changes(to, batch.groups));
      MUST(sync::store_vector_merge(to, batch.covers));
      MUST(to.execute_batch("COMMIT"));
    }
    if (delta.batches.empty() || delta.batches.back().last)
      return;
    cursor = delta.batches.back().cursor;
  }
}

class TwoSessions : public sync::testing::SessionNetwork {
public:
  explicit TwoSessions(const std::filesystem::path& folder) : SessionNetwork(folder) { keep_seen_ = false; }

  bool run(db::Connection& from, db::Connection& to) {
    sync::testing::Endpoint hub(from, 1);
    sync::testing::Endpoint member(to, 2);
    attach(hub);
    attach(member);
    share_library(hub, sync::crypto::Key32{7});
    open(hub);
    open(member);
    const bool settled = settle_all(10'000'000);
    endpoints_.clear();
    return settled;
  }
};

void BM_FirstSyncBetweenSessions(benchmark::State& state) {
  auto& from_template = source_library();
  auto& to_template = empty_library();
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection floor_from = copy_of(from_template, "floor-from");
    db::Connection floor_to = copy_of(to_template, "floor-to");
    state.ResumeTiming();
    const double floor_start = cpu_seconds();
    floor_sync(floor_from, floor_to);
    const double floor = cpu_seconds() - floor_start;

    state.PauseTiming();
    db::Connection from = copy_of(from_template, "session-from");
    db::Connection to = copy_of(to_template, "session-to");
    const auto folder = std::filesystem::temp_directory_path() / "bench-sync-session-relay";
    TwoSessions sessions(folder);
    bench::restart_peak_memory();
    state.ResumeTiming();
    const double session_start = cpu_seconds();
    const bool settled = sessions.run(from, to);
    const double session = cpu_seconds() - session_start;
    state.PauseTiming();
    if (!settled || bookmarks_in(to) != bookmarks_in(floor_to))
      state.SkipWithError("the sessions did not bring the whole library over");
    state.counters["session_cpu_s"] = session;
    state.counters["floor_cpu_s"] = floor;
    state.counters["ratio"] = floor > 0 ? session / floor : 0;
    state.counters["peak_MiB"] = static_cast<double>(bench::peak_memory_bytes()) / (1024.0 * 1024.0);
    state.counters["bookmarks"] = static_cast<double>(bookmarks_in(to));
    state.ResumeTiming();
  }
}

} // namespace

BENCHMARK(BM_FirstSyncBetweenSessions)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
