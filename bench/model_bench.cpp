// The sidebar counts of a library of 100,000 bookmarks, and the duplicate groups of a library of
// 50,000 just imported: the listing, the sidebar's group count, and the first listing when the
// import left the URL keys to be filled in. Each has a floor timed in the same run, named
// ..._Floor: the columns the counts read in a plain SQLite file with the indexes they need,
// counted by bare count(*), GROUP BY and one walk of the address keys; for the keys, a bare
// parse of each address with the program's URL parser and one UPDATE per row.
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "plain_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/counts.hpp"
#include "library/duplicates/backfill_url_keys.hpp"
#include "library/duplicates/duplicates.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace {

using namespace tessalytack;

// The generated 100,000 with link checks on every tenth bookmark (a third of them gone, a third
// moved) and an offline copy of every fifteenth.
bench::TemplateLibrary& counted_library() {
  static bench::TemplateLibrary instance("bench-counts", bench::LibraryShape{});
  static const bool filled = [] {
    MUST(instance.connection().execute_batch(
        "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, target) "
        "SELECT id, url, updated_at, CASE id % 3 WHEN 0 THEN 'gone' WHEN 1 THEN 'moved' ELSE 'ok' END, "
        "CASE id % 3 WHEN 1 THEN url || '/moved' END FROM bookmarks WHERE id % 10 = 0;"
        "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
        "SELECT id, updated_at, url, 50000, 3, 900 FROM bookmarks WHERE id % 15 = 0;"
        "ANALYZE;"));
    return true;
  }();
  (void)filled;
  return instance;
}

bench::TemplateLibrary& imported_library() {
  static bench::TemplateLibrary instance("bench-duplicates",
                                         bench::LibraryShape{.bookmarks = 50'000, .trashed = 2'000});
  return instance;
}

// Copies opened with the program's connection settings (its page cache among them), made once.
db::Connection& counted_copy() {
  static db::Connection connection = counted_library().copy("counts");
  return connection;
}

db::Connection& imported_copy() {
  static db::Connection connection = imported_library().copy("listing");
  return connection;
}

// The plain floors beside the copies, made once.
bench::PlainCounts& counted_floor() {
  static bench::PlainCounts floor(bench::file_of(counted_copy()),
                                  bench::file_of(counted_copy()).replace_filename("counts-floor.db"));
  return floor;
}

bench::PlainCounts& imported_floor() {
  static bench::PlainCounts floor(bench::file_of(imported_copy()),
                                  bench::file_of(imported_copy()).replace_filename("listing-floor.db"));
  return floor;
}

void BM_GetCounts(benchmark::State& state) {
  db::Connection& connection = counted_copy();
  for (auto _ : state) {
    auto counts = MUST(library::sidebar_counts(connection));
    benchmark::DoNotOptimize(counts);
  }
}

void BM_GetCounts_Floor(benchmark::State& state) {
  bench::PlainCounts& floor = counted_floor();
  for (auto _ : state)
    benchmark::DoNotOptimize(floor.sidebar());
}

// The sidebar's case: the library has just changed (one bookmark favourited or not, turn about),
// so nothing read for the previous call may be taken as still right. `count` is timed after each
// change of `table` on `connection`.
template <typename Count>
void counts_after_change(benchmark::State& state, db::Connection& connection, std::string_view table, Count&& count) {
  const std::string change = fmt::format("UPDATE {} SET is_favorite = 1 - is_favorite WHERE id = ?1", table);
  std::int64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    id = id % 90'000 + 7;
    MUST(db::execute(connection, change, id));
    state.ResumeTiming();
    benchmark::DoNotOptimize(count());
  }
}

void BM_GetCountsAfterChange(benchmark::State& state) {
  db::Connection& connection = counted_copy();
  counts_after_change(state, connection, "bookmarks", [&] { return MUST(library::sidebar_counts(connection)); });
}

void BM_GetCountsAfterChange_Floor(benchmark::State& state) {
  bench::PlainCounts& floor = counted_floor();
  counts_after_change(state, floor.connection(), "rows", [&] { return floor.sidebar(); });
}

void BM_DuplicateGroups(benchmark::State& state) {
  db::Connection& connection = imported_copy();
  std::size_t groups = 0;
  for (auto _ : state) {
    auto listed = MUST(library::duplicate_groups(connection));
    groups = listed.size();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_DuplicateGroups_Floor(benchmark::State& state) {
  bench::PlainCounts& floor = imported_floor();
  for (auto _ : state)
    benchmark::DoNotOptimize(floor.duplicate_listing());
  state.counters["groups"] = static_cast<double>(floor.duplicate_groups());
}

void BM_DuplicateGroupCount(benchmark::State& state) {
  db::Connection& connection = imported_copy();
  for (auto _ : state)
    benchmark::DoNotOptimize(MUST(library::duplicate_group_count(connection)));
}

void BM_DuplicateGroupCount_Floor(benchmark::State& state) {
  bench::PlainCounts& floor = imported_floor();
  for (auto _ : state)
    benchmark::DoNotOptimize(floor.duplicate_groups());
}

// get_duplicates' work on a copy whose rows all lack their key.
void BM_FirstListingWithKeyBackfill(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection connection = imported_library().copy("unkeyed");
    MUST(db::execute(connection, "UPDATE bookmarks SET url_key = NULL"));
    state.ResumeTiming();
    const std::int64_t keyed = MUST(library::backfill_url_keys(connection));
    auto listed = MUST(library::duplicate_groups(connection));
    benchmark::DoNotOptimize(listed);
    if (keyed != 50'000)
      state.SkipWithError("not every row was keyed");
  }
}

// The keys' floor: every address parsed by the program's URL parser, its host and path written
// as the key by one UPDATE per row in one transaction, then the listing; on the plain copy.
void BM_FirstListingWithKeyBackfill_Floor(benchmark::State& state) {
  bench::PlainCounts& floor = imported_floor();
  db::Connection& connection = floor.connection();
  for (auto _ : state) {
    state.PauseTiming();
    MUST(db::execute(connection, "UPDATE rows SET url_key = NULL"));
    state.ResumeTiming();
    MUST(connection.execute_batch("BEGIN"));
    bench::write_bare_url_keys(connection, "rows");
    MUST(connection.execute_batch("COMMIT"));
    benchmark::DoNotOptimize(floor.duplicate_listing());
  }
}

void medians(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_GetCounts)->Apply(medians);
BENCHMARK(BM_GetCounts_Floor)->Apply(medians);
BENCHMARK(BM_GetCountsAfterChange)->Apply(medians);
BENCHMARK(BM_GetCountsAfterChange_Floor)->Apply(medians);
BENCHMARK(BM_DuplicateGroups)->Apply(medians);
BENCHMARK(BM_DuplicateGroups_Floor)->Apply(medians);
BENCHMARK(BM_DuplicateGroupCount)->Apply(medians);
BENCHMARK(BM_DuplicateGroupCount_Floor)->Apply(medians);
BENCHMARK(BM_FirstListingWithKeyBackfill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirstListingWithKeyBackfill_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
