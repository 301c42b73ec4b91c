// Listing and searching a library of 100,000 bookmarks with the queries the library view sends
// (its flags, 100 a page, the date-group starts with the orders grouped by date): the first page
// in each sort, a deep page against the first, searches and the count. Each has a floor timed in
// the same run, named ..._Floor: the same rows in a plain SQLite file with the indexes each order
// needs and an FTS5 trigram table, the same pages read (counts, rows, their tags) by bare
// statements, the matches sorted newest first as the view sorts them.
#include "library_generator.hpp"
#include "page_query.hpp"
#include "plain_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/search/bookmark_filter.hpp"
#include "library/search/bookmark_page.hpp"
#include "records/json_form.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using records::BookmarkQuery;

constexpr std::array<const char*, 4> kSorts{"newest", "oldest", "title", "site"};

// The generated library and its plain floor, made once for every benchmark of the run and
// removed at exit.
struct BenchLibrary {
  fs::path folder = bench::make_bench_folder("bench-library");
  db::Connection connection = bench::generate_library(folder / "tessalytack.db");
  bench::PlainLibrary plain{folder / "tessalytack.db", folder / "plain.db"};

  ~BenchLibrary() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

BenchLibrary& library() {
  static BenchLibrary instance;
  return instance;
}

BookmarkQuery read_query(const commands::Json& arguments) {
  return MUST(records::read_json<BookmarkQuery>(arguments.at("query")));
}

const char* sort_of(const benchmark::State& state) { return kSorts.at(static_cast<std::size_t>(state.range(0))); }

void run_page(benchmark::State& state, const BookmarkQuery& query) {
  auto& connection = library().connection;
  for (auto _ : state) {
    auto page = MUST(library::bookmark_page(connection, query));
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPage(benchmark::State& state) {
  run_page(state, read_query(bench::window_query("", sort_of(state))));
  state.SetLabel(sort_of(state));
}

void BM_FirstPage_Floor(benchmark::State& state) {
  const commands::Json query = bench::window_query("", sort_of(state)).at("query");
  const std::vector<std::string> since = query.value("since", std::vector<std::string>{});
  for (auto _ : state)
    benchmark::DoNotOptimize(library().plain.first_page(sort_of(state), since));
  state.SetLabel(sort_of(state));
}

// Page `range(1)` of 100 in sort `range(0)`, reached once by following the cursors as the page
// asks for its next pages.
void BM_Page(benchmark::State& state) {
  const commands::Json first = bench::window_query("", sort_of(state));
  BookmarkQuery query = read_query(first);
  for (std::int64_t page = 1; page < state.range(1); ++page) {
    const auto next = MUST(library::bookmark_page(library().connection, query)).next;
    if (!next) {
      state.SkipWithError("the library has fewer pages");
      return;
    }
    query = read_query(bench::window_next_query(first, records::to_json(*next)));
  }
  run_page(state, query);
  state.SetLabel(sort_of(state));
}

void BM_Page_Floor(benchmark::State& state) {
  auto& plain = library().plain;
  const commands::Json query = bench::window_query("", sort_of(state)).at("query");
  const std::vector<std::string> since = query.value("since", std::vector<std::string>{});
  if (state.range(1) > 1)
    plain.prepare_next_page(sort_of(state), static_cast<std::size_t>(state.range(1) - 1) * 100 - 1);
  for (auto _ : state) {
    if (state.range(1) > 1)
      benchmark::DoNotOptimize(plain.next_page());
    else
      benchmark::DoNotOptimize(plain.first_page(sort_of(state), since));
  }
  state.SetLabel(sort_of(state));
}

// Two words of the generator's, and three letters inside a word.
constexpr const char* kTwoWords = "garden market";
constexpr const char* kSubstring = "ard";

void BM_Search(benchmark::State& state, const char* search) {
  run_page(state, read_query(bench::window_query(search)));
}

// The floor matches the words through the trigram table with the search's own match text (the
// words of two must both be found), counts the matches since each date-group start as the page
// asks, and reads the first page of them newest first.
void BM_Search_Floor(benchmark::State& state, const char* search) {
  auto& plain = library().plain;
  const std::string match = library::search_match_text(library::search_match_words(search));
  const commands::Json query = bench::window_query(search).at("query");
  const std::vector<std::string> since = query.value("since", std::vector<std::string>{});
  for (auto _ : state)
    benchmark::DoNotOptimize(plain.match(match, since, 100));
}

void BM_Count(benchmark::State& state) {
  auto& connection = library().connection;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks b WHERE b.deleted_at IS NULL")));
}

void BM_Count_Floor(benchmark::State& state) {
  auto& plain = library().plain;
  for (auto _ : state)
    benchmark::DoNotOptimize(plain.live_count());
}

// Google Benchmark reports the median among the aggregates of repeated runs.
void medians(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FirstPage)->DenseRange(0, 3)->Apply(medians);
BENCHMARK(BM_FirstPage_Floor)->DenseRange(0, 3)->Apply(medians);
BENCHMARK(BM_Page)->ArgsProduct({{0, 2}, {1, 900}})->Apply(medians);
BENCHMARK(BM_Page_Floor)->ArgsProduct({{0, 2}, {1, 900}})->Apply(medians);
BENCHMARK_CAPTURE(BM_Search, two_words, kTwoWords)->Apply(medians);
BENCHMARK_CAPTURE(BM_Search_Floor, two_words, kTwoWords)->Apply(medians);
BENCHMARK_CAPTURE(BM_Search, substring, kSubstring)->Apply(medians);
BENCHMARK_CAPTURE(BM_Search_Floor, substring, kSubstring)->Apply(medians);
BENCHMARK(BM_Count)->Apply(medians);
BENCHMARK(BM_Count_Floor)->Apply(medians);

} // namespace

BENCHMARK_MAIN();
