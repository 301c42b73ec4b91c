// The browser extension's requests over the real capture socket on a 100,000-bookmark library,
// beside the same request answered in the same process without the socket (the floor), each with
// the 50th and 95th percentile of 200 requests: a capture of a new link, a capture of a link in
// the library, a look-up and a search. The socket's own share is the difference of the two.
#include "browsers/channel_state.hpp"
#include "capture_server/server.hpp"
#include "capture_server/socket_path.hpp"
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "latency.hpp"
#include "library_db/db_slot.hpp"
#include "library_generator.hpp"
#include "offline/library_effects.hpp"
#include "program/program.hpp"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;

constexpr std::size_t kCalls = 200;

struct BenchProgram {
  fs::path folder = bench::make_bench_folder("bench-capture-socket");
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  library_db::DbSlot slot;
  std::shared_ptr<browsers::ChannelState> channel = std::make_shared<browsers::ChannelState>();
  std::shared_ptr<capture_server::CaptureServer> server;
  fs::path socket;
  std::vector<std::string> existing;

  BenchProgram() {
    // The socket in a private folder of the benchmark's own.
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    ::unsetenv("TESSALYTACK_PIPE");
    socket = *capture_server::capture_socket_path();
    // A new link's page is not fetched: the request's own work is what is timed.
    app.set_preview_fetch(
        [](std::string, std::move_only_function<void(records::PagePreview)> done) { done(records::PagePreview{}); });
    auto connection = bench::generate_library(folder / "tessalytack.db");
    existing =
        *db::collect_rows(connection, "SELECT url FROM bookmarks WHERE deleted_at IS NULL ORDER BY id LIMIT 400");
    auto state = library_db::db_state_new(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                                          runtime.make_serial());
    slot.install(state);
    states.manage(state);
    states.manage(channel);
    server = capture_server::CaptureServer::make(app, slot, channel);
    server->start();
    if (!server->serving())
      std::abort();
  }
  ~BenchProgram() {
    server->stop();
    runtime.stop();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

BenchProgram& program() {
  static BenchProgram instance;
  return instance;
}

std::string line(const std::string& message) { return R"({"caller":"bench","message":)" + message + "}"; }

// One request over the socket: connect, write the line, read the answer until the server closes.
std::string over_socket(const std::string& request) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, program().socket.c_str(), sizeof address.sun_path - 1);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string text = request + "\n";
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
      char buffer[16384];
      for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return answer;
}

// The same request answered as a connection's task answers it, on a task thread of the runtime.
std::string in_process(const std::string& request) {
  BenchProgram& p = program();
  std::promise<std::string> answered;
  p.runtime.run_task(
      [&] { answered.set_value(capture_server::answer_on_library(p.app, p.slot, *p.channel, request)); });
  return answered.get_future().get();
}

using Way = std::string (*)(const std::string&);

// One iteration is one request; `request(i)` makes the i-th.
void timed(benchmark::State& state, Way way, const std::function<std::string(std::size_t)>& request) {
  // The library is made before the first request is timed.
  (void)program();
  std::vector<double> micros;
  micros.reserve(kCalls);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string text = request(i++);
    const auto start = std::chrono::steady_clock::now();
    const std::string answer = way(text);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (answer.find(R"("ok":true)") == std::string::npos) {
      state.SkipWithError(("the request failed: " + answer).c_str());
      return;
    }
  }
  (void)program().events.take();
  bench::report_percentiles(state, std::move(micros));
}

std::atomic<std::size_t> new_links = 0;

std::string capture_new(std::size_t) {
  const std::size_t n = new_links++;
  return line(R"({"type":"capture","protocol":2,"request_id":"new-)" + std::to_string(n) +
              R"(","url":"https://capture.bench.example/new/)" + std::to_string(n) + R"("})");
}

std::string capture_existing(std::size_t i) {
  static std::atomic<std::size_t> requests = 0;
  return line(R"({"type":"capture","protocol":2,"request_id":"existing-)" + std::to_string(requests++) +
              R"(","url":")" + program().existing[i % program().existing.size()] + R"("})");
}

std::string lookup(std::size_t i) {
  return line(R"({"type":"lookup","protocol":2,"url":")" + program().existing[(i * 7) % program().existing.size()] +
              R"("})");
}

std::string search(std::size_t) {
  return line(R"({"type":"search","protocol":2,"query":")" + bench::generator_words().front().front() + R"("})");
}

void BM_SocketCaptureNew(benchmark::State& state) { timed(state, over_socket, capture_new); }
void BM_FloorCaptureNew(benchmark::State& state) { timed(state, in_process, capture_new); }
void BM_SocketCaptureExisting(benchmark::State& state) { timed(state, over_socket, capture_existing); }
void BM_FloorCaptureExisting(benchmark::State& state) { timed(state, in_process, capture_existing); }
void BM_SocketLookup(benchmark::State& state) { timed(state, over_socket, lookup); }
void BM_FloorLookup(benchmark::State& state) { timed(state, in_process, lookup); }
void BM_SocketSearch(benchmark::State& state) { timed(state, over_socket, search); }
void BM_FloorSearch(benchmark::State& state) { timed(state, in_process, search); }

BENCHMARK(BM_SocketCaptureNew)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorCaptureNew)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketCaptureExisting)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorCaptureExisting)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketLookup)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorLookup)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SocketSearch)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FloorSearch)->Iterations(kCalls)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
