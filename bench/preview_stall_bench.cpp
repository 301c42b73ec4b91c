// get_bookmarks while link previews are stuck: 50 links are added whose pages sit on a loopback
// server that takes every connection and never answers, and get_bookmarks (50 newest of a
// 20,000-bookmark library) is timed through the program's dispatcher before and during the stall,
// with the body alone on the connection as the floor of the same run, and the process's thread
// count at each point. A call that has no answer after 30 seconds is reported as such.
#include "commands/app.hpp"
#include "commands/library/bookmark_commands.hpp"
#include "commands/dispatch.hpp"
#include "commands/headless.hpp"
#include "library_db/db_state.hpp"
#include "library_generator.hpp"
#include "library_state/library.hpp"
#include "program/program.hpp"
#include "offline/library_effects.hpp"
#include "web/preview_fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using namespace std::chrono_literals;
using commands::Json;
using Clock = std::chrono::steady_clock;

constexpr int kStalledLinks = 50;
constexpr int kCalls = 50;
constexpr auto kPatience = 30s;

bool loopback_or_public(const net::IpAddress& address) {
  return address == net::IpAddress::v4(127, 0, 0, 1) || net::is_public_ip(address);
}

// The previews go to the program's fetcher, with the loopback server let through the guard.
void aim_previews_at_loopback(commands::App& app, std::optional<web::PreviewFetcher>& fetcher) {
  fetcher.emplace(app.runtime(), web::PreviewSettings{.address_filter = loopback_or_public});
  app.set_preview_fetch([&fetcher](std::string link, std::move_only_function<void(records::PagePreview)> done) {
    fetcher->fetch(std::move(link),
                   [done = std::move(done)](web::PreviewFetchResult fetched) mutable { done(fetched.preview); });
  });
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
  void resolve(Json) override { done.set_value(true); }
  void reject(Json) override { done.set_value(false); }
};

// Sends the call and answers its future; nobody need wait for it.
std::future<bool> send(const commands::Dispatcher& dispatcher, std::string name, Json args) {
  auto target = std::make_unique<Answered>();
  auto answered = target->done.get_future();
  commands::Call call{std::move(name), std::move(args), commands::Reply(std::move(target))};
  (void)dispatcher.invoke(call);
  return answered;
}

struct Figures {
  std::vector<double> millis;
  bool gave_up = false;
  int threads = 0;
};

const Json kQuery = Json{{"query", {{"sort", "newest"}, {"limit", 50}}}};

Figures time_calls(const commands::Dispatcher& dispatcher) {
  Figures figures;
  for (int i = 0; i < kCalls; ++i) {
    const auto start = Clock::now();
    auto answer = send(dispatcher, "get_bookmarks", kQuery);
    if (answer.wait_for(kPatience) != std::future_status::ready) {
      figures.gave_up = true;
      break;
    }
    figures.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    figures.threads = std::max(figures.threads, thread_count());
  }
  return figures;
}

void report(const char* phase, Figures figures) {
  std::ranges::sort(figures.millis);
  const auto at = [&](double share) {
    return figures.millis.empty()
               ? 0.0
               : figures.millis[std::min(figures.millis.size() - 1, std::size_t(share * figures.millis.size()))];
  };
  std::printf("%-34s p50 %9.3f ms  p95 %9.3f ms  max %9.3f ms  threads %3d%s\n", phase, at(0.5), at(0.95),
              figures.millis.empty() ? 0.0 : figures.millis.back(), figures.threads,
              figures.gave_up ? "  (a call had no answer after 30 s)" : "");
}

} // namespace

int main() {
  const fs::path folder = bench::make_bench_folder("bench-preview-stall");
  io::Runtime runtime(program::runtime_sizes());
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  std::optional<web::PreviewFetcher> fetcher;
  aim_previews_at_loopback(app, fetcher);
  auto state = library_db::db_state_new(
      bench::generate_library(folder / "tessalytack.db", {.bookmarks = 20'000, .trashed = 1'000}),
      std::make_shared<offline::LibraryEffects>(), runtime.make_serial());
  states.manage(state);
  auto library = library_state::Library::make(library_state::LibraryPaths::for_library_file(folder / "tessalytack.db"));
  library->set_status(library_state::StatusReady{false, std::nullopt});
  states.manage(std::move(library));
  const commands::Dispatcher dispatcher{commands::command_table(), app};

  // The floor: the body alone on the connection, no dispatch, no hop.
  Figures floor;
  {
    records::BookmarkQuery query;
    query.limit = 50;
    query.sort = records::BookmarkSort::newest;
    auto connection = state->conn();
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      (void)commands::get_bookmarks(**connection, query);
      floor.millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    floor.threads = thread_count();
  }
  (void)time_calls(dispatcher); // warm up
  const Figures idle = time_calls(dispatcher);

  StalledServer server;
  std::vector<std::future<bool>> added;
  for (int i = 0; i < kStalledLinks; ++i)
    added.push_back(
        send(dispatcher, "add_bookmark",
             Json{{"url", "http://127.0.0.1:" + std::to_string(server.port) + "/stalled/" + std::to_string(i)},
                  {"tags", Json::array()}}));
  // The adds are answered before their previews are fetched.
  bool adds_answered = true;
  const auto patience_ends = Clock::now() + kPatience;
  for (auto& each : added)
    adds_answered = adds_answered && each.wait_until(patience_ends) == std::future_status::ready;
  const Figures stalled = time_calls(dispatcher);

  std::printf("get_bookmarks, 50 newest of 20,000; %d previews stalled on loopback%s\n", kStalledLinks,
              adds_answered ? "" : " (some adds had no answer after 30 s)");
  report("body alone (floor)", floor);
  report("idle", idle);
  report("during the stall", stalled);
  const auto stop_start = Clock::now();
  runtime.stop();
  std::printf("stopping the runtime with the fetches stalled: %.1f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - stop_start).count());
  (void)events.take();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return 0;
}
