// Unrelated commands while single preview refreshes are stuck: two programs in one process, each
// with its own runtime (the program's sizes) and its own copy of a 20,000-bookmark library; on one
// of them 16 `refresh_preview` calls wait on a loopback server that takes every connection and
// never answers, later joined by 50 added links whose previews wait the same way. `list_backups`
// and `get_bookmarks` (the library page's first query: its flags, the newest first, 100 a page, the
// day starts as `since`) are timed through each program's dispatcher, the two programs in turn, so
// both see the same load of the machine. Each stalled figure is given beside the idle program's,
// with their ratio; the body alone on the connection is the floor. A call that has no answer after
// 30 seconds is reported as such.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "commands/library/bookmark_commands.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "library_generator.hpp"
#include "library_state/library.hpp"
#include "offline/library_effects.hpp"
#include "page_query.hpp"
#include "program/program.hpp"
#include "records/json_form.hpp"
#include "web/preview_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using namespace std::chrono_literals;
using commands::Json;
using Steady = std::chrono::steady_clock;

constexpr int kStalledRefreshes = 16;
constexpr int kStalledLinks = 50;
// Per command and program; the short call many more times, so that its median holds still.
constexpr int kCalls = 200;
constexpr int kShortCalls = 1'000;
constexpr auto kPatience = 30s;
constexpr double kWithin = 1.2;

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// Connections complete into the backlog and are never read.
struct StalledServer {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  StalledServer() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    (void)bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    (void)listen(listener, 256);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~StalledServer() { close(listener); }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:"))
      return std::stoi(line.substr(8));
  return -1;
}

struct Answered final : commands::ReplyTarget {
  std::promise<bool> done;
  std::shared_ptr<std::atomic<int>> count;
  void resolve(Json) override { answered(true); }
  void reject(Json) override { answered(false); }
  void answered(bool resolved) {
    if (count)
      ++*count;
    done.set_value(resolved);
  }
};

// Sends the call and answers its future; nobody need wait for it.
std::future<bool> send(const commands::Dispatcher& dispatcher, std::string name, Json args,
                       std::shared_ptr<std::atomic<int>> count = nullptr) {
  auto target = std::make_unique<Answered>();
  target->count = std::move(count);
  auto answered = target->done.get_future();
  commands::Call call{std::move(name), std::move(args), commands::Reply(std::move(target))};
  (void)dispatcher.invoke(call);
  return answered;
}

// One program: its runtime, its library and backup folder, its dispatcher, the previews aimed
// at the program's fetcher with the loopback server let through the guard.
struct Program {
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  web::PreviewFetcher fetcher{runtime, web::PreviewSettings{.address_filter = loopback_or_public}};
  std::shared_ptr<library_db::DbState> state;
  commands::Dispatcher dispatcher{commands::command_table(), app};

  explicit Program(const fs::path& file) {
    app.set_preview_fetch([this](std::string link, std::move_only_function<void(records::PagePreview)> done) {
      fetcher.fetch(std::move(link),
                    [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(fetched.preview); });
    });
    state = library_db::db_state_new(bench::generate_library(file, {.bookmarks = 20'000, .trashed = 1'000}),
                                     std::make_shared<offline::LibraryEffects>(), runtime.make_serial());
    states.manage(state);
    auto library = library_state::Library::make(library_state::LibraryPaths::for_library_file(file));
    library->set_status(library_state::StatusReady{false, std::nullopt});
    states.manage(std::move(library));
  }
  // The work still stalled ends with the runtime, before what it reports to goes.
  ~Program() { runtime.stop(); }

  std::int64_t add_row(const std::string& url) {
    auto connection = state->conn();
    (void)db::execute(**connection,
                      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                      "(lower(hex(randomblob(16))), ?1, 'Stalled', '127.0.0.1', '2026-01-01T00:00:00.000Z', "
                      "'2026-01-01T00:00:00.000Z')",
                      url);
    return (*connection)->last_insert_rowid();
  }
};

struct Figures {
  std::vector<double> millis;
  bool gave_up = false;
  int threads = 0;

  double at(double share) const {
    if (millis.empty())
      return 0.0;
    std::vector<double> sorted = millis;
    std::ranges::sort(sorted);
    return sorted[std::min(sorted.size() - 1, std::size_t(share * sorted.size()))];
  }
};

void time_one(const commands::Dispatcher& dispatcher, const char* name, const Json& args, Figures& figures) {
  if (figures.gave_up)
    return;
  const auto start = Steady::now();
  auto answer = send(dispatcher, name, args);
  if (answer.wait_for(kPatience) != std::future_status::ready) {
    figures.gave_up = true;
    return;
  }
  figures.millis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
  figures.threads = std::max(figures.threads, thread_count());
}

struct Pair {
  Figures idle;
  Figures stalled;
};

// The same calls on both programs in turn, the first of each turn alternating.
Pair time_both(Program& idle, Program& stalled, const char* name, const Json& args, int calls) {
  Pair pair;
  for (int i = 0; i < calls; ++i) {
    if (i % 2 == 0) {
      time_one(idle.dispatcher, name, args, pair.idle);
      time_one(stalled.dispatcher, name, args, pair.stalled);
    } else {
      time_one(stalled.dispatcher, name, args, pair.stalled);
      time_one(idle.dispatcher, name, args, pair.idle);
    }
  }
  return pair;
}

void report_line(const char* phase, const Figures& figures) {
  std::printf("  %-30s p50 %9.3f ms  p95 %9.3f ms  max %9.3f ms  threads %3d%s\n", phase, figures.at(0.5),
              figures.at(0.95), figures.millis.empty() ? 0.0 : std::ranges::max(figures.millis), figures.threads,
              figures.gave_up ? "  (a call had no answer after 30 s)" : "");
}

// Whether the stalled program kept within kWithin of the idle one, at the median and at p95.
bool report(const char* command, const char* stall, const Pair& pair) {
  std::printf("%s, %s\n", command, stall);
  report_line("idle program", pair.idle);
  report_line("stalled program", pair.stalled);
  const double median = pair.idle.at(0.5) > 0 ? pair.stalled.at(0.5) / pair.idle.at(0.5) : 0.0;
  const double tail = pair.idle.at(0.95) > 0 ? pair.stalled.at(0.95) / pair.idle.at(0.95) : 0.0;
  const bool within = !pair.stalled.gave_up && median <= kWithin;
  std::printf("  stalled / idle: p50 %.2fx  p95 %.2fx  (%s %.1fx at p50)\n", median, tail,
              within ? "within" : "NOT within", kWithin);
  return within;
}

} // namespace

int main() {
  const fs::path folder = bench::make_bench_folder("bench-preview-stall");
  bool all_within = true;
  {
    Program idle(folder / "idle.db");
    Program stalled(folder / "stalled.db");
    const Json query = bench::window_query("");
    const Json none = Json::object();

    // The floor: the body alone on the connection, no dispatch, no hop.
    Figures floor;
    {
      const auto read = records::read_json<records::BookmarkQuery>(query.at("query"));
      auto connection = idle.state->conn();
      for (int i = 0; i < kCalls; ++i) {
        const auto start = Steady::now();
        (void)commands::get_bookmarks(**connection, *read);
        floor.millis.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
      floor.threads = thread_count();
    }
    // Warm up both.
    (void)time_both(idle, stalled, "get_bookmarks", query, kCalls);
    (void)time_both(idle, stalled, "list_backups", none, kShortCalls);

    StalledServer server;
    std::vector<std::int64_t> ids;
    for (int i = 0; i < kStalledRefreshes; ++i)
      ids.push_back(stalled.add_row(server.url("/refresh/" + std::to_string(i))));
    const auto refreshes_answered = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<bool>> refreshes;
    for (const std::int64_t id : ids)
      refreshes.push_back(send(stalled.dispatcher, "refresh_preview", Json{{"id", id}}, refreshes_answered));
    // Let every fetch that may start reach the server.
    std::this_thread::sleep_for(1s);
    const int answered_before = refreshes_answered->load();

    std::printf("two programs, 20,000 bookmarks each; the stalled one with %d refresh_preview calls on a loopback "
                "server that never answers (%d answered before the timing)\n",
                kStalledRefreshes, answered_before);
    std::printf("get_bookmarks body alone (floor): p50 %.3f ms  p95 %.3f ms\n", floor.at(0.5), floor.at(0.95));
    const std::string refresh_stall = std::to_string(kStalledRefreshes) + " refresh_preview stalled";
    all_within =
        report("list_backups", refresh_stall.c_str(), time_both(idle, stalled, "list_backups", none, kShortCalls)) &&
        all_within;
    all_within = report("get_bookmarks (page query)", refresh_stall.c_str(),
                        time_both(idle, stalled, "get_bookmarks", query, kCalls)) &&
                 all_within;
    std::printf("refresh_preview calls answered by the end of the timing: %d of %d (the previews' own time-out "
                "ends them)\n",
                refreshes_answered->load(), kStalledRefreshes);

    // The added links' previews join the stall; the adds themselves answer before their fetches.
    std::vector<std::future<bool>> added;
    for (int i = 0; i < kStalledLinks; ++i)
      added.push_back(send(stalled.dispatcher, "add_bookmark",
                           Json{{"url", server.url("/added/" + std::to_string(i))}, {"tags", Json::array()}}));
    bool adds_answered = true;
    const auto patience_ends = Steady::now() + kPatience;
    for (auto& each : added)
      adds_answered = adds_answered && each.wait_until(patience_ends) == std::future_status::ready;
    const std::string both_stalls = refresh_stall + " and " + std::to_string(kStalledLinks) + " added links' previews" +
                                    (adds_answered ? "" : " (some adds had no answer after 30 s)");
    all_within =
        report("list_backups", both_stalls.c_str(), time_both(idle, stalled, "list_backups", none, kShortCalls)) &&
        all_within;
    all_within = report("get_bookmarks (page query)", both_stalls.c_str(),
                        time_both(idle, stalled, "get_bookmarks", query, kCalls)) &&
                 all_within;

    const auto stop_start = Steady::now();
    stalled.runtime.stop();
    std::printf("stopping the stalled program's runtime with the fetches stalled: %.1f ms\n",
                std::chrono::duration<double, std::milli>(Steady::now() - stop_start).count());
    (void)idle.events.take();
    (void)stalled.events.take();
  }
  std::printf("%s\n", all_within ? "every stalled median within 1.2x of the idle program's"
                                 : "some stalled median NOT within 1.2x of the idle program's");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
