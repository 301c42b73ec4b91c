// Headless command calls through the program's dispatcher and table on a 100,000-bookmark
// library: the whole path of a page call (name, arguments, task, blocking step, the answer's text
// and the events' scripts as the window's bridge makes them),
// with the 50th, 95th and 99th percentile of 1,000 calls each. get_bookmarks sends the library
// view's first query (its flags, newest first, 100 a page, the date-group starts). Each call has
// a floor timed in the same run, named ..._Floor: the status read from the library's state on
// this thread; the counts and the page by bare statements on the same rows in a plain SQLite file
// with the indexes they need.
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "latency.hpp"
#include "library_db/db_state.hpp"
#include "library_generator.hpp"
#include "library_state/library.hpp"
#include "offline/library_effects.hpp"
#include "page_calls.hpp"
#include "page_query.hpp"
#include "plain_library.hpp"
#include "program/program.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using commands::Json;

constexpr std::size_t kCalls = 1'000;

// The generated library with everything a call needs, made once for the run.
struct BenchProgram {
  fs::path folder = bench::make_bench_folder("bench-dispatch");
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  bench::PageEvents events;
  commands::States states;
  commands::App app{events, states, runtime};
  commands::Dispatcher dispatcher{commands::command_table(), app};
  std::shared_ptr<library_state::Library> library =
      library_state::Library::make(library_state::LibraryPaths::for_library_file(folder / "tessalytack.db"));
  std::unique_ptr<bench::PlainLibrary> plain;
  std::unique_ptr<bench::PlainCounts> plain_counts;

  BenchProgram() {
    states.manage(library_db::db_state_new(bench::generate_library(folder / "tessalytack.db"),
                                           std::make_shared<offline::LibraryEffects>(), runtime.make_serial()));
    plain = std::make_unique<bench::PlainLibrary>(folder / "tessalytack.db", folder / "plain.db");
    plain_counts = std::make_unique<bench::PlainCounts>(folder / "tessalytack.db", folder / "plain-counts.db");
    library->set_status(library_state::StatusReady{false, std::nullopt});
    states.manage(library);
  }
  ~BenchProgram() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

BenchProgram& program() {
  static BenchProgram instance;
  return instance;
}

// One benchmark iteration is one call; the percentiles of the calls' times become counters.
void run_calls(benchmark::State& state, std::string_view name, const Json& args) {
  BenchProgram& p = program();
  if (p.dispatcher.find(name) == nullptr) {
    state.SkipWithError("the command is not in the table of this build");
    return;
  }
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = bench::call_page(p.dispatcher, name, args);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer.starts_with(R"({"ok":true)")) {
      state.SkipWithError(answer.c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  bench::report_percentiles(state, std::move(micros), {50, 95, 99});
}

// The floor of a call: its bare work on this thread, timed as the calls are.
void run_floor(benchmark::State& state, const std::function<std::size_t(BenchProgram&)>& work) {
  BenchProgram& p = program();
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work(p));
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench::report_percentiles(state, std::move(micros), {50, 95, 99});
}

void BM_GetLibraryStatus(benchmark::State& state) { run_calls(state, "get_library_status", Json::object()); }
void BM_GetLibraryStatus_Floor(benchmark::State& state) {
  run_floor(state, [](BenchProgram& p) { return p.library->status().index(); });
}
void BM_GetCounts(benchmark::State& state) { run_calls(state, "get_counts", Json::object()); }
void BM_GetCounts_Floor(benchmark::State& state) {
  run_floor(state, [](BenchProgram& p) { return static_cast<std::size_t>(p.plain_counts->sidebar()); });
}
void BM_GetBookmarks(benchmark::State& state) { run_calls(state, "get_bookmarks", bench::window_query("")); }
void BM_GetBookmarks_Floor(benchmark::State& state) {
  const std::vector<std::string> since = bench::window_query("").at("query").at("since");
  run_floor(state, [&](BenchProgram& p) { return p.plain->first_page("newest", since); });
}

BENCHMARK(BM_GetLibraryStatus)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLibraryStatus_Floor)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCounts)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCounts_Floor)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetBookmarks)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetBookmarks_Floor)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
