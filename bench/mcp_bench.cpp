// Assistant tool calls through the bridge step on a 100,000-bookmark library with 2,000
// collections, beside the page's own `get_bookmarks` with the same query through the dispatcher
// (the floor), each with the 50th and 95th percentile of 200 calls.
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "commands/mcp/mcp_commands.hpp"
#include "latency.hpp"
#include "library_db/db_state.hpp"
#include "library_generator.hpp"
#include "offline/library_effects.hpp"
#include "program/program.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using commands::Json;

// Sizes the sample buffer and fixes the iteration count of each benchmark, so the percentiles rest
// on 200 samples.
constexpr std::size_t kCalls = 200;

// Holds a whole program without a window. The members are built in the order declared, which
// matters: the runtime takes the clock, the app takes the events, states and runtime, and the
// dispatcher takes the app.
struct BenchProgram {
  fs::path folder = bench::make_bench_folder("bench-mcp");
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  commands::Dispatcher dispatcher{commands::command_table(), app};
  std::shared_ptr<library_db::DbState> state;

  BenchProgram() {
    bench::LibraryShape shape;
    // Raised from the default 300 to give list_collections a long answer; the other defaults stay,
    // 100,000 bookmarks among them.
    shape.collections = 2'000;
    state = library_db::db_state_new(bench::generate_library(folder / "tessalytack.db", shape),
                                     std::make_shared<offline::LibraryEffects>(), runtime.make_serial());
    // Commands sent through the dispatcher find the library in `states`, while bridge() passes the
    // same state directly, so both paths read one library.
    states.manage(state);
    (void)commands::call_command(dispatcher, "set_mcp_access", Json{{"access", "read"}});
  }
  ~BenchProgram() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// Built on first use and shared by all the benchmarks, so the library is generated once per
// process.
BenchProgram& program() {
  static BenchProgram instance;
  return instance;
}

const std::string& search_word() { return bench::generator_words().front().front(); }

// One iteration is one call, which answers whether it succeeded.
void timed(benchmark::State& state, const std::function<bool()>& call) {
  std::vector<double> micros;
  micros.reserve(kCalls);
  for (auto _ : state) {
    // Each call is clocked on its own, because the benchmark library's own timing gives a mean
    // over the iterations and no percentiles.
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    // The first failure ends the benchmark without percentiles; SkipWithError does not leave the
    // loop by itself, hence the return.
    if (!ok) {
      state.SkipWithError("the call failed");
      return;
    }
  }
  (void)program().events.take();
  bench::report_percentiles(state, std::move(micros));
}

// Calls the message handler in this process, so no transport between processes is timed. An answer
// without "result" counts as failed.
bool bridge(const char* tool, records::Json arguments) {
  BenchProgram& p = program();
  const records::Json message{
      {"type", "mcp"}, {"protocol", 2}, {"client", "bench"}, {"tool", tool}, {"arguments", std::move(arguments)}};
  const auto answer = commands::answer_mcp_message(p.app, p.state, message);
  benchmark::DoNotOptimize(answer);
  return answer.contains("result");
}

bool page(Json query) {
  const auto answer = commands::call_command(program().dispatcher, "get_bookmarks", Json{{"query", std::move(query)}});
  benchmark::DoNotOptimize(answer);
  return answer.resolved;
}

void BM_McpSearchWord(benchmark::State& state) {
  timed(state, [] { return bridge("search_bookmarks", {{"query", search_word()}}); });
}
void BM_PageSearchWord(benchmark::State& state) {
  // Asks for 20 rows explicitly, whereas the bridge call sends no limit and leaves the number to
  // the tool.
  timed(state, [] { return page({{"search", search_word()}, {"limit", 20}}); });
}
void BM_McpLatest(benchmark::State& state) {
  // An empty object, not null, stands for a call with no arguments.
  timed(state, [] { return bridge("search_bookmarks", records::Json::object()); });
}
void BM_PageLatest(benchmark::State& state) {
  timed(state, [] { return page({{"limit", 20}}); });
}
void BM_McpListCollections(benchmark::State& state) {
  timed(state, [] { return bridge("list_collections", records::Json::object()); });
}

// The fixed count stops the library from choosing its own number of iterations, which would change
// the sample size.
BENCHMARK(BM_McpSearchWord)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageSearchWord)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpLatest)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PageLatest)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_McpListCollections)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
