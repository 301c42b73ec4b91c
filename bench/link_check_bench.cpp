// A whole-library link check of 10,000 links over 1,000 hosts (names that all lead to one loopback
// server) with the host gap shortened to 20 ms: the wall time beside the least time the host gap
// alone allows ((links per host - 1) x gap) and beside the same number of bare GET requests, eight
// at a time, on the same client; the peak resident memory of the run. Then get_link_check's
// database part over a library with 3,000 problem links, beside the bare problem-list statement.
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "peak_memory.hpp"
#include "web/link_check_run.hpp"

#include "tests/support/http_server.hpp"
#include "tests/support/library_schema.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/test_runtime.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace tessalytack;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// With 1,000 hosts of 10 links each the run covers 10,000 links, and the host gap alone costs (10
// - 1) x 20 ms = 0.18 s, since the hosts can wait out their gaps side by side.
constexpr int kHosts = 1000;
constexpr int kLinksPerHost = 10;
constexpr int kProblems = 3000;
constexpr auto kGap = 20ms;

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

// Ignores the name and never fails, so h0.test to h999.test count as separate hosts by name while
// one local server answers them and no real lookup is made.
std::expected<std::vector<net::IpAddress>, net::NameFailure> to_loopback(std::string_view) {
  return std::vector<net::IpAddress>{net::IpAddress::v4(127, 0, 0, 1)};
}

// Lets the benchmark thread sleep until the run ends. Any event whose state is not "running"
// counts as the end, whatever its name, and the flag is never cleared, so one sink serves one run.
class EndSink final : public events::EventSink {
public:
  void emit(events::EventName, events::Json payload) override {
    if (payload["state"] == "running")
      return;
    {
      // The flag changes under the mutex so that a waiter cannot test it, miss the notification
      // and then sleep for good.
      const std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The predicate also covers an end that arrived before wait() was called: it then returns at
    // once.
    changed_.wait(lock, [this] { return ended_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ended_ = false;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The same requests with no run around them: eight checks at a time until all are done.
double bare_checks(const std::shared_ptr<const net::LinkCheckClient>& client, const std::vector<url::Url>& addresses) {
  std::mutex mutex;
  std::condition_variable changed;
  // `next` counts checks handed out and `done` those answered; both are touched under the mutex,
  // as callbacks may come from other threads.
  std::size_t next = 0, done = 0;
  const auto start = Clock::now();
  std::function<void()> launch = [&] {
    std::size_t index;
    {
      const std::lock_guard lock(mutex);
      // With no address left a callback starts nothing new, so the number in flight falls from
      // eight to zero.
      if (next == addresses.size())
        return;
      index = next++;
    }
    // The next check starts before this one counts, and the count is told under the lock: once
    // the last is counted, the waiter returns and these locals go.
    net::check_one_link(tessalytack::testing::test_runtime(), client, addresses[index], [&](net::LinkProbe) {
      launch();
      const std::lock_guard lock(mutex);
      ++done;
      changed.notify_all();
    });
  };
  for (int i = 0; i < 8; ++i)
    launch();
  std::unique_lock lock(mutex);
  // Waits on `done`, not `next`: `next` reaches the end while the last checks are still out. An
  // empty list returns at once, as 0 == 0.
  changed.wait(lock, [&] { return done == addresses.size(); });
  return seconds_since(start);
}

void check_run() {
  tessalytack::testing::HttpServer server;
  server.route("GET", "/*", tessalytack::testing::HttpResponse{});
  tessalytack::testing::TempDir dir;
  auto state = library_db::db_state_new(tessalytack::testing::open_fresh_library(dir / "library.db"),
                                        std::make_shared<offline::LibraryEffects>(),
                                        tessalytack::testing::test_runtime().make_serial());
  std::vector<url::Url> addresses;
  {
    // The inner scope lets go of the connection before the checker starts on the same state.
    auto connection = *state->conn();
    (void)db::execute(*connection, "BEGIN");
    // Hosts vary fastest: the first 1,000 addresses are /0 on h0 to h999, then /1 on each. Eight
    // neighbours in the list are thus on eight different hosts when bare_checks takes them in
    // order.
    for (int link = 0; link < kLinksPerHost; ++link)
      for (int host = 0; host < kHosts; ++host) {
        const std::string address =
            "http://h" + std::to_string(host) + ".test:" + std::to_string(server.port()) + "/" + std::to_string(link);
        (void)tessalytack::testing::insert_link_row(*connection, address);
        addresses.push_back(*url::Url::parse(address));
      }
    (void)db::execute(*connection, "COMMIT");
  }
  net::LinkCheckLimits limits;
  limits.address_filter = loopback;
  limits.host_gap = kGap;
  web::Checker checker(tessalytack::testing::test_runtime(), {.limits = limits, .resolve = to_loopback});
  EndSink sink;
  // Restarted after the library is filled, so that the setup does not count towards the peak.
  bench::restart_peak_memory();
  const auto start = Clock::now();
  // Returns before sink.wait(), which has no timeout and would block forever if no end event came.
  if (auto started = checker.start(state, sink, std::nullopt, false); !started) {
    std::printf("link check did not start: %s\n", started.error().c_str());
    return;
  }
  sink.wait();
  // The end event may come before the checker has wound down; the measured time includes that
  // remainder.
  checker.wait_until_idle();
  const double run = seconds_since(start);
  // Read before the bare requests below, which would otherwise add to the figure.
  const auto peak = bench::peak_memory_bytes();
  checker.shut_down();
  std::int64_t ok = 0;
  {
    auto connection = *state->conn();
    // A failed count prints as -1, which cannot be mistaken for a run that found no link ok.
    ok = db::query_value<std::int64_t>(*connection, "SELECT count(*) FROM link_checks WHERE outcome = 'ok'")
             .value_or(-1);
  }
  const double bare = bare_checks(*net::build_link_check_client(limits, to_loopback), addresses);
  std::printf("link check, %d links on %d hosts (%lld found ok): %.2f s (host gap bound %.2f s, bare GETs 8 at a "
              "time %.2f s), peak RSS %.1f MiB\n",
              kHosts * kLinksPerHost, kHosts, static_cast<long long>(ok), run,
              std::chrono::duration<double>(kGap * (kLinksPerHost - 1)).count(), bare, double(peak) / (1 << 20));
}

// Times the summary and the plain statements on one connection and the same rows: 10,000 checked
// links, of which the first 3,000 are problems.
void report_read() {
  tessalytack::testing::TempDir dir;
  db::Connection connection = tessalytack::testing::open_fresh_library(dir / "library.db");
  const char* outcomes[] = {"gone", "moved", "failed"};
  (void)db::execute(connection, "BEGIN");
  for (int i = 0; i < kProblems + 7000; ++i) {
    const std::string address = "https://site" + std::to_string(i % 500) + ".example/" + std::to_string(i);
    const auto id = tessalytack::testing::insert_link_row(connection, address);
    const bool problem = i < kProblems;
    (void)db::execute(connection,
                      "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, status, target) "
                      "VALUES (?1, ?2, '2026-01-01T00:00:00.000Z', ?3, ?4, ?5)",
                      id, address, problem ? outcomes[i % 3] : "ok", problem ? 404 : 200,
                      problem && i % 3 == 1 ? std::optional<std::string>(address + "/new") : std::nullopt);
  }
  (void)db::execute(connection, "COMMIT");
  constexpr int kRounds = 20;
  auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round)
    (void)web::link_check_summary(connection);
  const double summary = seconds_since(start) / kRounds;
  // One round runs the statement once per outcome, and the row reader takes only the id, so little
  // beyond SQLite's own work is counted.
  start = Clock::now();
  for (int round = 0; round < kRounds; ++round)
    for (const char* outcome : outcomes)
      (void)db::query_rows(
          connection,
          "SELECT b.id, l.status, l.reason, l.target, l.checked_at FROM link_checks l JOIN bookmarks b "
          "ON b.id = l.bookmark_id WHERE b.deleted_at IS NULL AND l.url = b.url AND l.outcome = ?1 "
          "ORDER BY l.checked_at DESC, b.id",
          [](const db::Row& row) { return row.get<std::int64_t>(0); }, outcome);
  const double bare = seconds_since(start) / kRounds;
  std::printf("get_link_check summary with %d problems of %d links: %.1f ms (bare problem rows %.1f ms)\n", kProblems,
              kProblems + 7000, summary * 1000, bare * 1000);
}

} // namespace

int main() {
  check_run();
  report_read();
  return 0;
}
