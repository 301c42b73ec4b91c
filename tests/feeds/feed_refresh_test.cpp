// Refresh runs against a farm of loopback servers started here (127.0.0.1 and up), with a real
// library file and a real feed cache: the exact progress events, at most four fetches in flight,
// a second between two requests to one host, the offline judgement, a move stored only after
// three reports, gone and retry-later feeds, an address that cannot be parsed; and the periodic
// loop on a fake clock.
#include "feeds/feed_refresh.hpp"

#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/followed_feeds.hpp"
#include "io/runtime.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

namespace tessalytack::feeds {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpServer;
using Json = events::Json;

bool loopback(const net::IpAddress& address) {
  return address.is_v4 && address.bytes[0] == 127 && address.bytes[1] == 0 && address.bytes[2] == 0;
}

// Post ids are built from the title and a number from 0, so the same title gives the same ids on
// each fetch and a repeat brings nothing new. The hour is written as a 0 and the number, which is
// a valid time only up to ten posts. The title goes in unescaped and must be plain text.
std::string rss(std::string_view title, int posts = 2) {
  std::string items;
  for (int n = 0; n < posts; ++n)
    items += fmt::format("<item><guid>{0}-{1}</guid><title>Post {1}</title><link>https://example.com/{0}/{1}</link>"
                         "<pubDate>Mon, 04 May 2026 0{1}:00:00 GMT</pubDate></item>",
                         title, n);
  return fmt::format("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>{}</title>{}</channel></rss>", title,
                     items);
}

// When each request came, by host and path.
struct Visit {
  std::string host;
  std::string path;
  // Taken on arrival, before the answer's delay; the steady clock keeps differences right when the
  // wall clock is changed.
  std::chrono::steady_clock::time_point at;
};

// Runs one server per loopback address, so each counts as a separate host, and gathers the visits
// to all of them in one list. The handlers keep a pointer to this object, so it must stay at one
// address while the servers run.
class Farm {
public:
  Farm(int hosts, std::chrono::milliseconds delay) {
    for (int n = 1; n <= hosts; ++n) {
      auto server = std::make_unique<HttpServer>(testing::HttpServerOptions{.address = fmt::format("127.0.0.{}", n)});
      const std::string host = fmt::format("127.0.0.{}", n);
      // The inner block gives up the lock before the answer is built. The time is read while the
      // lock is held, so the list is in order of arrival, which the spacing test relies on.
      server->route("GET", "/feed/*", [this, host, delay](const HttpRequest& request) {
        {
          const std::lock_guard lock(mutex_);
          visits_.push_back(Visit{host, request.path(), std::chrono::steady_clock::now()});
        }
        // The answer ignores If-None-Match and is a full 200 each time. Cutting six characters
        // removes "/feed/", so "/feed/f1" yields a feed titled "f1".
        return HttpResponse{.status = 200,
                            .headers = {{"Content-Type", "application/rss+xml"}, {"ETag", "\"v1\""}},
                            .body = rss(request.path().substr(6)),
                            .delay = delay};
      });
      servers_.push_back(std::move(server));
    }
  }
  // Numbers start at 1, like the last part of the address: server(1) is 127.0.0.1. A number
  // outside the farm throws from at().
  HttpServer& server(int n) { return *servers_.at(static_cast<std::size_t>(n - 1)); }
  // Returns a copy made under the lock, so a test can walk it while handlers may still be adding
  // visits.
  std::vector<Visit> visits() {
    const std::lock_guard lock(mutex_);
    return visits_;
  }

private:
  std::mutex mutex_;
  std::vector<Visit> visits_; // guarded by mutex_
  // Declared last and so destroyed first: the servers go before the list and the mutex their
  // handlers use.
  std::vector<std::unique_ptr<HttpServer>> servers_;
};

// Each test gets a new fixture, and with it its own directory, library and cache. Member order
// matters: the directory must exist before the files in it are opened, and the runtime must
// outlive the refresher that uses it.
class Refresh : public ::testing::Test {
protected:
  testing::TempDir dir;
  std::shared_ptr<library_db::DbState> library = library_db::db_state_new(
      testing::open_fresh_library(dir / "library.db"), std::make_shared<offline::LibraryEffects>(),
      tessalytack::testing::test_runtime().make_serial());
  FeedCache cache{dir / "feeds.db", std::move(open_feed_cache(dir.path())->connection)};
  // Runs on the system clock because the tests compare stored fetch times with
  // system_clock::now().
  io::Runtime runtime{tessalytack::testing::system_clock(),
                      {.io_threads = 1, .blocking_threads = 4, .task_threads = 1}};
  FeedRefresher refresher{runtime, {.limits = limits()}};
  commands::RecordingSink events;

  // Keeps the feed limits and replaces only the address filter, so that loopback servers can be
  // fetched. It is static and touches no member, so the refresher's initialiser can call it.
  static net::FetchLimits limits() {
    net::FetchLimits limits = net::feed_limits;
    limits.address_filter = loopback;
    return limits;
  }

  std::string follow(const std::string& address, FeedDestination destination = FeedDestination::feeds) {
    auto connection = MUST(library->conn());
    return MUST(insert_feed(*connection, address, std::nullopt, destination)).uid;
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on. Events pile up over
  // several runs until a test calls events.take().
  void refresh(RefreshScope scope = {.kind = RefreshScope::all}) {
    auto ran = refresher.run(*library, cache, scope, events);
    ASSERT_TRUE(ran) << refresh_error_message(ran.error());
  }
  // Reads what the run left in the cache, not what it reported. A feed without a stored state
  // makes at() throw, so call this only after a run has handled the feed.
  FeedState state_of(const std::string& uid) {
    auto connection = MUST(cache.connection.lock());
    return MUST(load_feed_states(*connection)).at(uid);
  }
  std::optional<std::string> moved_to(const std::string& uid) {
    auto connection = MUST(cache.connection.lock());
    return MUST(db::query_value<std::optional<std::string>>(
        *connection, "SELECT moved_to FROM feed_state WHERE feed_uid = ?1", uid));
  }
  // Keeps the sending order and covers everything since the last take(), so two runs without a
  // take() between them come back joined.
  std::vector<Json> progress() {
    std::vector<Json> sent;
    for (const auto& [name, payload] : events.events())
      if (name == "feeds-refresh")
        sent.push_back(payload);
    return sent;
  }
  std::vector<std::string> names() {
    std::vector<std::string> sent;
    for (const auto& [name, payload] : events.events())
      sent.push_back(name);
    return sent;
  }
};

Json step(bool running, int done, int total) { return Json{{"running", running}, {"done", done}, {"total", total}}; }

// Three feeds give five progress events: the opening, one per feed and a closing one. The event
// for the last feed already says running is false, so the final two are equal.
TEST_F(Refresh, ThreeFeedsSendTheirProgressThenTheList) {
  Farm farm(3, 0ms);
  for (int n = 1; n <= 3; ++n)
    follow(farm.server(n).url(fmt::format("/feed/f{}", n)));
  refresh();
  EXPECT_EQ(progress(), (std::vector<Json>{step(true, 0, 3), step(true, 1, 3), step(true, 2, 3), step(false, 3, 3),
                                           step(false, 3, 3)}));
  // The feed list must come after the closing progress, so a listener gets the new counts once the
  // run is over.
  ASSERT_EQ(names().back(), "feeds-changed");
  const Json list = events.events().back().second;
  ASSERT_EQ(list["feeds"].size(), 3u);
  for (const Json& feed : list["feeds"]) {
    EXPECT_EQ(feed["total"], 2);
    EXPECT_EQ(feed["health"], (Json{{"state", "ok"}}));
  }
  // The validators come back on the next request; nothing is due right after.
  (void)events.take();
  // A due run with nothing to fetch sends no events at all, while the full run after it asks the
  // feeds again although they are not due, and sends the stored ETag.
  refresh({.kind = RefreshScope::due});
  EXPECT_TRUE(events.events().empty());
  refresh();
  EXPECT_EQ(farm.server(1).requests().back().header("If-None-Match"), "\"v1\"");
}

// A run someone asked for is answered even when it has no feeds, so a listener waiting for the end
// gets one. An unknown uid counts as zero feeds, not as an error.
TEST_F(Refresh, NoFeedsStillOpenAndCloseARequestedRun) {
  refresh();
  EXPECT_EQ(names(), (std::vector<std::string>{"feeds-refresh", "feeds-refresh", "feeds-changed"}));
  EXPECT_EQ(progress(), (std::vector<Json>{step(true, 0, 0), step(false, 0, 0)}));
  (void)events.take();
  refresh({.kind = RefreshScope::one, .uid = "not-followed"});
  EXPECT_EQ(progress(), (std::vector<Json>{step(true, 0, 0), step(false, 0, 0)}));
}

// Six hosts are more than the four fetches allowed, so the cap is reached, and two feeds on each
// host bring the spacing rule into play.
TEST_F(Refresh, AtMostFourFetchesFlyAndOneHostIsAskedASecondApart) {
  constexpr auto kDelay = 400ms;
  Farm farm(6, kDelay);
  for (int n = 1; n <= 6; ++n)
    for (int feed = 0; feed < 2; ++feed)
      follow(farm.server(n).url(fmt::format("/feed/h{}-{}", n, feed)));
  refresh();
  const std::vector<Visit> visits = farm.visits();
  ASSERT_EQ(visits.size(), 12u);
  // A request is in flight at least from its arrival until the server answers.
  for (const Visit& visit : visits) {
    // The number in flight can only rise when a request arrives, so checking at arrivals finds the
    // peak. With arrivals at 0, 10, 20, 30 and 405 ms, the last one counts itself and three
    // others: the first ended at 400 ms.
    const auto flying = std::ranges::count_if(
        visits, [&](const Visit& other) { return other.at <= visit.at && visit.at < other.at + kDelay; });
    EXPECT_LE(flying, 4) << visit.path;
  }
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> by_host;
  for (const Visit& visit : visits)
    by_host[visit.host].push_back(visit.at);
  for (const auto& [host, times] : by_host) {
    ASSERT_EQ(times.size(), 2u) << host;
    // The second is counted from the end of the first fetch, not from its start, so arrivals lie
    // at least 400 ms + 1 s = 1.4 s apart.
    EXPECT_GE(times[1] - times[0], kDelay + 1s) << host;
  }
  // One opening event, twelve for the feeds and one closing event.
  EXPECT_EQ(progress().size(), 14u);
}

TEST_F(Refresh, TwoUnreachableHostsAreOfflineButOneIsAFailure) {
  std::string closed_one;
  std::string closed_two;
  {
    // The servers live only long enough to hand out their addresses; after the block nobody
    // listens there and connecting fails.
    HttpServer one({.address = "127.0.0.1"});
    HttpServer two({.address = "127.0.0.2"});
    closed_one = one.url("/feed/a");
    closed_two = two.url("/feed/b");
  }
  const std::string a = follow(closed_one);
  const std::string b = follow(closed_two);
  const auto before = std::chrono::system_clock::now();
  refresh();
  // Being offline is not held against a feed: the failure count stays 0 and the next try comes
  // after 300 s. The run set that time between the two clock readings, which gives the lower and
  // upper bound.
  for (const std::string& uid : {a, b}) {
    const FeedState state = state_of(uid);
    EXPECT_EQ(state.last_error, "offline");
    EXPECT_EQ(state.failures, 0u);
    ASSERT_TRUE(state.next_fetch_at);
    EXPECT_GE(*state.next_fetch_at, before + 300s);
    EXPECT_LE(*state.next_fetch_at, std::chrono::system_clock::now() + 300s);
  }
  // Only one host: an ordinary failure with back-off.
  {
    auto connection = MUST(library->conn());
    // With one feed deleted a single host is left, which is too little to tell a lost network from
    // a broken server.
    MUST(delete_feed(*connection, b));
  }
  refresh();
  const FeedState alone = state_of(a);
  EXPECT_EQ(alone.last_error, "connection");
  EXPECT_EQ(alone.failures, 1u);
  // The first counted failure waits over 100 minutes, against 5 minutes for the offline case.
  EXPECT_GT(*alone.next_fetch_at, std::chrono::system_clock::now() + 100min);
}

// Two hosts are asked here as well, but one answer proves the network is up, so the other feed's
// failure is counted as its own.
TEST_F(Refresh, OneAnswerAmongFailuresIsNotOffline) {
  Farm farm(1, 0ms);
  std::string closed;
  {
    HttpServer gone({.address = "127.0.0.2"});
    closed = gone.url("/feed/x");
  }
  const std::string failing = follow(closed);
  follow(farm.server(1).url("/feed/ok"));
  refresh();
  EXPECT_EQ(state_of(failing).last_error, "connection");
  EXPECT_EQ(state_of(failing).failures, 1u);
}

TEST_F(Refresh, AnAddressThatDoesNotParseIsRefusedWithoutARequest) {
  {
    auto connection = MUST(library->conn());
    // Written with plain SQL, so the broken address, whose bracket is never closed, reaches the
    // run whatever insert_feed makes of it.
    MUST(db::execute(*connection,
                     "INSERT INTO feeds (uid, url, created_at, updated_at) VALUES ('bad', 'http://[::1', 'x', 'x')"));
  }
  refresh();
  // An address that cannot be parsed is stored as a counted failure of that feed; the run itself
  // still succeeds, as refresh() asserts.
  EXPECT_EQ(state_of("bad").last_error, "refused");
  EXPECT_EQ(state_of("bad").failures, 1u);
}

TEST_F(Refresh, AMoveIsStoredAfterThreeReportsOfTheSameAddress) {
  HttpServer server;
  // The relative Location is resolved against the address asked, so the stored move is the full
  // address of /new.
  server.route("GET", "/old", HttpResponse{.status = 301, .headers = {{"Location", "/new"}}});
  server.route("GET", "/new", HttpResponse{.status = 200, .body = rss("moved")});
  const std::string uid = follow(server.url("/old"));
  for (int run = 1; run <= 3; ++run) {
    refresh({.kind = RefreshScope::one, .uid = uid});
    // Runs 1 and 2 leave the column null and run 3 fills it. Each run names the feed, so it is
    // asked again without waiting to be due.
    EXPECT_EQ(moved_to(uid), run < 3 ? std::nullopt : std::optional(server.url("/new"))) << run;
  }
  // A plain answer clears it again.
  server.route("GET", "/old", HttpResponse{.status = 200, .body = rss("back")});
  // One direct answer is enough to clear the move, though it took three reports to store it.
  refresh({.kind = RefreshScope::one, .uid = uid});
  EXPECT_EQ(moved_to(uid), std::nullopt);
}

TEST_F(Refresh, GoneFeedsWaitForTheirOwnRunAndAServerThatAskedToWaitIsNotAskedEarly) {
  HttpServer server;
  server.route("GET", "/gone", HttpResponse{.status = 410});
  server.route("GET", "/busy", HttpResponse{.status = 429, .headers = {{"Retry-After", "3600"}}});
  const std::string gone = follow(server.url("/gone"));
  const std::string busy = follow(server.url("/busy"));
  refresh();
  EXPECT_EQ(state_of(gone).last_error, "gone");
  // No next time means the feed never becomes due by itself.
  EXPECT_EQ(state_of(gone).next_fetch_at, std::nullopt);
  EXPECT_EQ(state_of(busy).last_error, "status:429");
  // Retry-After asks for 3600 s from the answer; the check uses 59 minutes because some time has
  // passed since then.
  EXPECT_GE(*state_of(busy).next_fetch_at, std::chrono::system_clock::now() + 59min);
  server.clear_requests();

  // The wait a server asked for holds in all three scopes, even for a run that names the feed. The
  // gone feed is left out of the full and the due run.
  refresh();
  refresh({.kind = RefreshScope::one, .uid = busy});
  refresh({.kind = RefreshScope::due});
  EXPECT_TRUE(server.requests().empty());

  server.route("GET", "/gone", HttpResponse{.status = 200, .body = rss("back")});
  // Naming a gone feed does ask it again, and a good answer clears the error. The one request
  // counted is the only one since clear_requests().
  refresh({.kind = RefreshScope::one, .uid = gone});
  EXPECT_EQ(state_of(gone).last_error, std::nullopt);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Refresh, AnInboxFeedHandsItsNewPostsOnOnce) {
  HttpServer server;
  server.route("GET", "/feed/in", HttpResponse{.status = 200, .body = rss("in", 3)});
  follow(server.url("/feed/in"), FeedDestination::inbox);
  follow(server.url("/feed/plain"));
  server.route("GET", "/feed/plain", HttpResponse{.status = 200, .body = rss("plain", 3)});
  std::vector<std::pair<std::string, std::size_t>> handed;
  // The step gets the feed and the ids of its new posts. The second run fetches the same three
  // post ids, so the step is not called again, and the plain feed never reaches it.
  refresher.set_inbox_step([&](const FeedSummary& feed, const std::vector<std::int64_t>& ids) {
    handed.emplace_back(feed.url, ids.size());
    return std::expected<std::uint64_t, RefreshError>(ids.size());
  });
  refresh();
  refresh();
  EXPECT_EQ(handed, (std::vector<std::pair<std::string, std::size_t>>{{server.url("/feed/in"), 3}}));
}

TEST_F(Refresh, StoppingEndsARunWithoutWaitingForItsFetches) {
  Farm farm(1, 5s);
  follow(farm.server(1).url("/feed/slow"));
  // refresh() blocks this thread, so the stop has to come from another one, 300 ms into an answer
  // that takes 5 s.
  std::thread stopper([this] {
    std::this_thread::sleep_for(300ms);
    refresher.stop();
  });
  const auto started = std::chrono::steady_clock::now();
  refresh();
  // Joined before the checks, since destroying a thread that is still joinable ends the program.
  stopper.join();
  // Less than the 5 s delay, so the run cannot have waited for the answer. It still counts as a
  // success, but sends no closing event.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(progress(), (std::vector<Json>{step(true, 0, 1)}));
  (void)events.take();
  // The stop lasts: a later run on the same refresher returns without sending anything, not even
  // the opening event.
  refresh();
  EXPECT_TRUE(events.events().empty());
}

// The loop on a clock that moves only when it sleeps; it ends after the scripted sleeps.
class ScriptedWaits final : public LoopWaits {
public:
  explicit ScriptedWaits(int sleeps) : left_(sleeps) {}
  values::UtcTime now() override { return now_; }
  bool sleep(std::chrono::milliseconds duration) override {
    // Recorded before the lookup, so jumps are numbered from 1: key 40 takes effect right after
    // the fortieth sleep.
    slept.push_back(duration);
    now_ += duration;
    if (const auto jump = jumps.find(slept.size()); jump != jumps.end())
      now_ += jump->second;
    // The last scripted sleep returns false, which ends the loop; with 3000 sleeps that is the
    // 3000th.
    return --left_ > 0;
  }
  bool wait_for_go() override { return true; }

  std::vector<std::chrono::milliseconds> slept;
  // After the n-th sleep the clock jumps this much further.
  std::map<std::size_t, std::chrono::milliseconds> jumps;

private:
  values::UtcTime now_ = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  int left_;
};

TEST(FeedLoop, RunsEveryFiveMinutesAtOnceAfterASleepAndSweepsDaily) {
  // At 30 s a sleep, 3000 of them make 25 hours, enough to pass the daily sweep once but not
  // twice, even with the extra hour.
  ScriptedWaits waits(3000);
  waits.jumps[40] = 1h; // the computer slept
  std::vector<values::UtcTime> runs;
  std::vector<values::UtcTime> sweeps;
  int sweep_failures = 1;
  feed_loop(waits, LoopSteps{.run_due = [&]() -> std::expected<void, RefreshError> {
                               runs.push_back(waits.now());
                               return {};
                             },
                             .sweep = [&]() -> std::expected<void, RefreshError> {
                               sweeps.push_back(waits.now());
                               // Only the first call fails: the counter is 1 then and 0 at the
                               // second.
                               if (sweep_failures-- > 0)
                                 return std::unexpected(InternalFailure{"busy"});
                               return {};
                             }});
  ASSERT_GE(runs.size(), 3u);
  const values::UtcTime start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  EXPECT_EQ(runs[0] - start, 30s);
  EXPECT_EQ(runs[1] - runs[0], 300s);
  // After the jump: a 10 s pause, then a run although the last one was less than 5 minutes ago.
  const auto after_jump = std::ranges::find_if(runs, [&](values::UtcTime run) { return run > start + 1h; });
  ASSERT_NE(after_jump, runs.end());
  EXPECT_EQ(std::ranges::count(waits.slept, std::chrono::milliseconds(10s)), 1);
  // 1200 s of sleeps, 3600 s of jump and the 10 s pause put this run 4810 s after the start.
  EXPECT_EQ(*after_jump, start + 40 * 30s + 1h + 10s);
  // The first sweep a day after the start; a failed one is tried again at the next pass.
  ASSERT_EQ(sweeps.size(), 2u);
  EXPECT_GE(sweeps[0] - start, 24h);
  EXPECT_EQ(sweeps[1] - sweeps[0], 30s);
}

} // namespace
} // namespace tessalytack::feeds
