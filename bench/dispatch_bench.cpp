// Headless command calls through the program's dispatcher and table on a 100,000-bookmark
// library: the whole path of a page call (name, arguments, task, blocking step, answer JSON),
// with the 50th, 95th and 99th percentile of 1,000 calls each.
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "latency.hpp"
#include "library_db/db_state.hpp"
#include "library_generator.hpp"
#include "library_state/library.hpp"
#include "offline/library_effects.hpp"
#include "program/program.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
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
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  commands::Dispatcher dispatcher{commands::command_table(), app};

  BenchProgram() {
    states.manage(library_db::db_state_new(bench::generate_library(folder / "tessalytack.db"),
                                           std::make_shared<offline::LibraryEffects>(), runtime.make_serial()));
    auto library =
        library_state::Library::make(library_state::LibraryPaths::for_library_file(folder / "tessalytack.db"));
    library->set_status(library_state::StatusReady{false, std::nullopt});
    states.manage(std::move(library));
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
    commands::CallAnswer answer = commands::call_command(p.dispatcher, name, args);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!answer.resolved) {
      state.SkipWithError(answer.value.dump().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
  (void)p.events.take();
  bench::report_percentiles(state, std::move(micros), {50, 95, 99});
}

void BM_GetLibraryStatus(benchmark::State& state) { run_calls(state, "get_library_status", Json::object()); }
void BM_GetCounts(benchmark::State& state) { run_calls(state, "get_counts", Json::object()); }
void BM_GetBookmarks50(benchmark::State& state) {
  run_calls(state, "get_bookmarks", Json{{"query", {{"sort", "newest"}, {"limit", 50}}}});
}

BENCHMARK(BM_GetLibraryStatus)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCounts)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetBookmarks50)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
