// Listing and searching a library of 100,000 bookmarks: the first page in each sort, a deep page
// against the first, searches, the count, and the floor a bare full-text match sets for searching.
#include "library_generator.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/search/bookmark_filter.hpp"
#include "library/search/bookmark_page.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <optional>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using records::BookmarkQuery;
using records::BookmarkSort;

// The generated library, made once for every benchmark of the run and removed at exit.
struct BenchLibrary {
  fs::path folder = bench::make_bench_folder("bench-library");
  db::Connection connection = bench::generate_library(folder / "tessalytack.db");

  BenchLibrary() {
    // The floor: the same rows in a plain trigram table, with nothing else around the match.
    MUST(connection.execute_batch(
        "CREATE VIRTUAL TABLE plain_search USING fts5(title, url, domain, description, notes, tags, "
        "tokenize='trigram');"
        "INSERT INTO plain_search (rowid, title, url, domain, description, notes, tags) "
        "SELECT * FROM bookmarks_search_source;"));
  }
  ~BenchLibrary() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

BenchLibrary& library() {
  static BenchLibrary instance;
  return instance;
}

BookmarkQuery sorted(std::int64_t sort) {
  BookmarkQuery query;
  query.sort = static_cast<BookmarkSort>(sort);
  return query;
}

void run_page(benchmark::State& state, const BookmarkQuery& query) {
  auto& connection = library().connection;
  for (auto _ : state) {
    auto page = MUST(library::bookmark_page(connection, query));
    benchmark::DoNotOptimize(page);
  }
}

void BM_FirstPage(benchmark::State& state) {
  run_page(state, sorted(state.range(0)));
  state.SetLabel(std::array{"newest", "oldest", "title", "site"}[static_cast<std::size_t>(state.range(0))]);
}

// Page `range(1)` of 100 in sort `range(0)`, reached once by following the cursors.
void BM_Page(benchmark::State& state) {
  BookmarkQuery query = sorted(state.range(0));
  for (std::int64_t page = 1; page < state.range(1); ++page) {
    query.after = MUST(library::bookmark_page(library().connection, query)).next;
    if (!query.after) {
      state.SkipWithError("the library has fewer pages");
      return;
    }
  }
  run_page(state, query);
}

// Two words of the generator's, three letters inside a word, and the same match without the page.
constexpr const char* kTwoWords = "garden market";
constexpr const char* kSubstring = "ard";

void BM_Search(benchmark::State& state, const char* search) {
  BookmarkQuery query;
  query.search = search;
  run_page(state, query);
}

void BM_SearchFloor(benchmark::State& state, const char* search) {
  auto& connection = library().connection;
  const std::string match = library::search_match_text(library::search_match_words(search));
  for (auto _ : state) {
    auto rows = MUST(db::query_rows(connection, "SELECT rowid FROM plain_search WHERE plain_search MATCH ?1",
                                    db::column<std::int64_t>(0), match));
    benchmark::DoNotOptimize(rows);
  }
}

void BM_Count(benchmark::State& state) {
  auto& connection = library().connection;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MUST(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks b WHERE b.deleted_at IS NULL")));
}

// Google Benchmark reports the median among the aggregates of repeated runs.
void medians(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Repetitions(7)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_FirstPage)->DenseRange(0, 3)->Apply(medians);
BENCHMARK(BM_Page)->ArgsProduct({{0, 2}, {1, 900}})->Apply(medians);
BENCHMARK_CAPTURE(BM_Search, two_words, kTwoWords)->Apply(medians);
BENCHMARK_CAPTURE(BM_SearchFloor, two_words, kTwoWords)->Apply(medians);
BENCHMARK_CAPTURE(BM_Search, substring, kSubstring)->Apply(medians);
BENCHMARK_CAPTURE(BM_SearchFloor, substring, kSubstring)->Apply(medians);
BENCHMARK(BM_Count)->Apply(medians);

} // namespace

BENCHMARK_MAIN();
