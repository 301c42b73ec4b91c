// Bulk changes on a library of 100,000 bookmarks: trashing every one in one bulk change, undoing
// that change, and emptying a trash of 50,000. Each reports the peak resident memory of its own
// work (peak_MiB) and how far that rose above the memory resident when the work began (rise_MiB).
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "base/try.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/bookmarks/trash.hpp"
#include "library/journal/undo_journal.hpp"
#include "library/undo/undo.hpp"
#include "offline/library_effects.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>

namespace {

using namespace tessalytack;

constexpr std::size_t kBookmarks = 100'000;

// Peak and rise over the iterations of one benchmark, in MiB.
struct MemoryCounters {
  double peak = 0;
  double rise = 0;

  void restart(benchmark::State& state) {
    state.PauseTiming();
    bench::restart_peak_memory();
    start_ = bench::resident_memory_bytes();
    state.ResumeTiming();
  }
  // Call with the timing paused.
  void measure() {
    const std::uint64_t now = bench::peak_memory_bytes();
    peak = std::max(peak, mib(now));
    rise = std::max(rise, mib(now - std::min(now, start_)));
  }
  void report(benchmark::State& state) const {
    state.counters["peak_MiB"] = peak;
    state.counters["rise_MiB"] = rise;
  }

private:
  static double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
  std::uint64_t start_ = 0;
};

bench::TemplateLibrary& live_library() {
  static bench::TemplateLibrary instance("bench-bulk-live", bench::LibraryShape{.bookmarks = kBookmarks, .trashed = 0});
  return instance;
}

// Every other bookmark in the trash.
bench::TemplateLibrary& half_trashed_library() {
  static bench::TemplateLibrary instance("bench-bulk-trash",
                                         bench::LibraryShape{.bookmarks = kBookmarks, .trashed = kBookmarks / 2});
  return instance;
}

void check(benchmark::State& state, bool ok, const char* what) {
  if (!ok)
    state.SkipWithError(what);
}

// A copy of the live library with the journal the library handle would hold.
struct LiveCopy {
  explicit LiveCopy(const std::string& name) : connection(live_library().copy(name)), ids(kBookmarks) {
    std::iota(ids.begin(), ids.end(), 1);
  }

  library::BulkUpdated trash_all() {
    return MUST(library::bulk_update(journal, connection, ids, records::BulkTrash{}));
  }
  records::UndoOutcome undo(std::optional<std::int64_t> command) {
    return MUST(library::undo_command(journal, connection, command));
  }

  db::Connection connection;
  library::UndoJournal journal;
  std::vector<std::int64_t> ids;
  MemoryCounters memory;
};

void BM_BulkTrash(benchmark::State& state) {
  LiveCopy live("trash");
  for (auto _ : state) {
    live.memory.restart(state);
    const library::BulkUpdated done = live.trash_all();
    state.PauseTiming();
    live.memory.measure();
    check(state, done.result.changed == kBookmarks && done.result.command, "not every bookmark was trashed");
    // Back to a live library for the next round.
    live.undo(done.result.command);
    state.ResumeTiming();
  }
  live.memory.report(state);
}

void BM_UndoBulkTrash(benchmark::State& state) {
  LiveCopy live("undo");
  for (auto _ : state) {
    state.PauseTiming();
    const library::BulkUpdated done = live.trash_all();
    state.ResumeTiming();
    live.memory.restart(state);
    const records::UndoOutcome outcome = live.undo(done.result.command);
    state.PauseTiming();
    live.memory.measure();
    const auto* undone = std::get_if<records::UndoUndone>(&outcome);
    check(state, undone != nullptr && undone->bookmarks.size() == kBookmarks, "the undo did not bring all back");
    state.ResumeTiming();
  }
  live.memory.report(state);
}

void BM_EmptyTrash(benchmark::State& state) {
  MemoryCounters memory;
  offline::LibraryEffects effects;
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection connection = half_trashed_library().copy("empty");
    state.ResumeTiming();
    memory.restart(state);
    const auto purged = MUST(library::purge_bookmarks(connection, library::PurgeAll{}, effects));
    state.PauseTiming();
    memory.measure();
    check(state, purged.size() == kBookmarks / 2, "the trash did not hold 50,000");
    state.ResumeTiming();
  }
  memory.report(state);
}

void one_shot(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

BENCHMARK(BM_BulkTrash)->Apply(one_shot);
BENCHMARK(BM_UndoBulkTrash)->Apply(one_shot);
BENCHMARK(BM_EmptyTrash)->Apply(one_shot);

} // namespace

BENCHMARK_MAIN();
