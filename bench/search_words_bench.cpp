// One long search word against a library of 300 bookmarks opened by the program's own open
// sequence, beside the floor a bare trigram match of the same word sets on the same rows.
#include "library_generator.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/search/bookmark_filter.hpp"
#include "library/search/bookmark_page.hpp"
#include "library_state/open_library.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;

struct OpenedBenchLibrary {
  fs::path folder = bench::make_bench_folder("bench-search-words");
  db::Connection connection = open();

  db::Connection open() {
    const fs::path file = folder / "tessalytack.db";
    {
      db::Connection made =
          bench::generate_library(file, {.bookmarks = 300, .tags = 40, .collections = 20, .trashed = 30});
      MUST(made.execute_batch(
          "CREATE VIRTUAL TABLE plain_search USING fts5(title, url, domain, description, notes, tags, "
          "tokenize='trigram');"
          "INSERT INTO plain_search (rowid, title, url, domain, description, notes, tags) "
          "SELECT * FROM bookmarks_search_source;"));
    }
    return std::move(MUST(library_state::open_library(library_state::LibraryPaths::for_library_file(file))).connection);
  }
  ~OpenedBenchLibrary() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

OpenedBenchLibrary& library() {
  static OpenedBenchLibrary instance;
  return instance;
}

// A word that no bookmark holds, of the given length.
std::string long_word(std::int64_t characters) {
  std::string word;
  for (std::int64_t i = 0; i < characters; ++i)
    word += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return word;
}

void BM_LongWord(benchmark::State& state) {
  records::BookmarkQuery query;
  query.search = long_word(state.range(0));
  auto& connection = library().connection;
  for (auto _ : state)
    benchmark::DoNotOptimize(MUST(library::bookmark_page_ids(connection, query)));
}

// The matches sorted as the view sorts them, newest first, every one of them as the ids are; the
// match made once, not once per row.
void BM_LongWordFloor(benchmark::State& state) {
  const std::string match = library::search_match_text(library::search_match_words(long_word(state.range(0))));
  auto& connection = library().connection;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        MUST(db::query_rows(connection,
                            "WITH m AS MATERIALIZED (SELECT rowid AS id FROM plain_search WHERE plain_search MATCH ?1)"
                            " SELECT id FROM bookmarks WHERE deleted_at IS NULL AND id IN (SELECT id FROM m)"
                            " ORDER BY created_at DESC, id DESC",
                            db::column<std::int64_t>(0), match)));
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Arg(1'000'000);
}

BENCHMARK(BM_LongWord)->Apply(sizes);
BENCHMARK(BM_LongWordFloor)->Apply(sizes);

} // namespace

BENCHMARK_MAIN();
