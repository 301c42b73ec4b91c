#include "web/link_check_run.hpp"

#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "offline/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

using namespace tessalytack;
using namespace std::chrono_literals;
using tessalytack::testing::HttpFault;
using tessalytack::testing::HttpRequest;
using tessalytack::testing::HttpResponse;
using tessalytack::testing::HttpServer;
using web::LinkCheckProgress;
using web::LinkCheckState;
using SteadyClock = std::chrono::steady_clock;

namespace {

bool loopback_or_public(const net::IpAddress& address) {
  return (address.is_v4 && address.bytes[0] == 127) || net::is_public_ip(address);
}

// Every name of these tests is a host of the one loopback server, except the unknown ones and
// those asked as if no resolver could be reached.
std::expected<std::vector<net::IpAddress>, net::NameFailure> test_names(std::string_view host) {
  if (host.starts_with("nowhere"))
    return std::unexpected(net::NameFailure::Unknown);
  if (host.starts_with("unasked"))
    return std::unexpected(net::NameFailure::Unanswered);
  return std::vector<net::IpAddress>{net::IpAddress::v4(127, 0, 0, 1)};
}

// The link-check events of one run, waited for by the test.
class ProgressSink final : public events::EventSink {
public:
  void emit(events::EventName event, events::Json payload) override {
    if (event != events::EventName::link_check)
      return;
    LinkCheckProgress progress = MUST(records::read_json<LinkCheckProgress>(payload));
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(progress));
    }
    changed_.notify_all();
  }
  // The next run's events are those from now on.
  std::size_t expect_new_run() {
    const std::lock_guard lock(mutex_);
    from_ = events_.size();
    return from_;
  }
  // The run's final progress.
  LinkCheckProgress last() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [this] { return ended(); }));
    return events_.empty() ? LinkCheckProgress{} : events_.back();
  }
  void wait_for(const std::function<bool(const LinkCheckProgress&)>& test) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 20s, [&] { return !events_.empty() && test(events_.back()); }));
  }
  std::vector<LinkCheckProgress> all() {
    const std::lock_guard lock(mutex_);
    return events_;
  }

private:
  bool ended() const { return events_.size() > from_ && events_.back().state != LinkCheckState::running; }
  std::size_t from_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LinkCheckProgress> events_;
};

// When each request reached the server, by host.
struct Arrival {
  std::string host;
  std::string path;
  SteadyClock::time_point at;
};

class LinkCheckRun : public ::testing::Test {
protected:
  LinkCheckRun() {
    server_.route("*", "/*", [this](const HttpRequest& request) {
      {
        const std::lock_guard lock(mutex_);
        const std::string host = request.header("Host").value_or("");
        arrivals_.push_back({host.substr(0, host.find(':')), request.path(), SteadyClock::now()});
      }
      return answer(request);
    });
  }
  ~LinkCheckRun() override {
    if (checker_)
      checker_->shut_down();
  }

  virtual HttpResponse answer(const HttpRequest& request) {
    const std::string path = request.path();
    if (path.starts_with("/gone"))
      return {.status = 404};
    if (path.starts_with("/busy-once")) {
      const std::lock_guard lock(mutex_);
      return {.status = ++asked_[request.header("Host").value_or("") + path] == 1 ? 503U : 200U};
    }
    if (path.starts_with("/busy"))
      return {.status = 503};
    if (path.starts_with("/stall"))
      return {.delay = 5s};
    if (path.starts_with("/slow"))
      return {.delay = 80ms};
    return {};
  }

  net::LinkCheckLimits limits() {
    net::LinkCheckLimits limits;
    limits.address_filter = loopback_or_public;
    limits.connect_timeout = 300ms;
    limits.total_timeout = 300ms;
    limits.host_gap = 120ms;
    limits.retry_pause = 150ms;
    return limits;
  }
  void make_checker(net::LinkCheckLimits chosen) {
    checker_ = std::make_shared<web::Checker>(tessalytack::testing::test_runtime(),
                                              web::Checker::Options{.limits = chosen, .resolve = test_names});
  }

  std::string at(const std::string& host, const std::string& path) {
    return "http://" + host + ":" + std::to_string(server_.port()) + path;
  }
  std::int64_t add(const std::string& address, bool trashed = false) {
    auto connection = MUST(state_->conn());
    return tessalytack::testing::insert_link_row(*connection, address, trashed);
  }
  void sql(const char* text) {
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection, text));
  }
  std::map<std::int64_t, std::string> outcomes() {
    auto connection = MUST(state_->conn());
    const auto rows =
        MUST(db::query_rows(*connection, "SELECT bookmark_id, outcome || coalesce(' ' || status, '') FROM link_checks",
                            [](const db::Row& row) -> std::expected<std::pair<std::int64_t, std::string>, db::DbError> {
                              return std::pair{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
                            }));
    return {rows.begin(), rows.end()};
  }
  std::optional<std::string> setting(std::string_view key) {
    auto connection = MUST(state_->conn());
    auto value = library_db::read_setting(*connection, key);
    return value ? std::optional(*value) : std::nullopt;
  }
  LinkCheckProgress run(std::optional<std::vector<std::int64_t>> ids, bool resume = false) {
    sink_.expect_new_run();
    MUST(checker_->start(state_, sink_, std::move(ids), resume));
    return sink_.last();
  }
  std::vector<Arrival> arrivals() {
    const std::lock_guard lock(mutex_);
    return arrivals_;
  }

  tessalytack::testing::TempDir dir_;
  std::shared_ptr<library_db::DbState> state_ = library_db::db_state_new(
      tessalytack::testing::open_fresh_library(dir_ / "library.db"), std::make_shared<offline::LibraryEffects>(),
      tessalytack::testing::test_runtime().make_serial());
  // What the server's handler writes outlives the server: a check still on its way when the test
  // ends may reach the handler until the server stops.
  std::mutex mutex_;
  std::vector<Arrival> arrivals_;
  std::map<std::string, int> asked_;
  ProgressSink sink_;
  HttpServer server_;
  std::shared_ptr<web::Checker> checker_;
};

TEST_F(LinkCheckRun, ChecksOneLinkPerHostAtATimeAndAtMostEightAtOnce) {
  make_checker(limits());
  std::vector<std::int64_t> ids;
  for (int link = 0; link < 3; ++link)
    for (int host = 0; host < 20; ++host)
      ids.push_back(add(at("h" + std::to_string(host) + ".test", "/slow" + std::to_string(link))));
  const LinkCheckProgress last = run(std::nullopt);
  EXPECT_EQ(last, (LinkCheckProgress{.state = LinkCheckState::idle, .done = 60, .total = 60, .written = true}));
  EXPECT_EQ(outcomes().size(), 60U);

  const std::vector<Arrival> seen = arrivals();
  ASSERT_EQ(seen.size(), 60U);
  std::map<std::string, std::vector<SteadyClock::time_point>> by_host;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    by_host[seen[i].host].push_back(seen[i].at);
    // Each answer takes 80 ms: more than eight arrivals within 40 ms would be more than eight at once.
    std::size_t close = 0;
    for (std::size_t j = 0; j <= i; ++j)
      close += seen[i].at - seen[j].at < 40ms;
    EXPECT_LE(close, 8U) << i;
  }
  for (const auto& [host, times] : by_host) {
    ASSERT_EQ(times.size(), 3U) << host;
    for (std::size_t k = 1; k < times.size(); ++k)
      EXPECT_GE(times[k] - times[k - 1], 80ms + 120ms - 20ms) << host;
  }
  // Never checked first, by id: the first eight hosts start together.
  for (std::size_t i = 0; i < 8; ++i)
    EXPECT_EQ(seen[i].path, "/slow0") << i;
}

TEST_F(LinkCheckRun, HostsStartInTheOrderOfTheirFirstLink) {
  net::LinkCheckLimits one = limits();
  one.max_in_flight = 1;
  make_checker(one);
  const std::vector<std::int64_t> ids{add(at("b.test", "/1")), add(at("a.test", "/1")), add(at("c.test", "/1")),
                                      add(at("a.test", "/2"))};
  (void)run(ids);
  std::vector<std::string> order;
  for (const auto& each : arrivals())
    order.push_back(each.host + each.path);
  EXPECT_EQ(order, (std::vector<std::string>{"b.test/1", "a.test/1", "c.test/1", "a.test/2"}));
}

TEST_F(LinkCheckRun, PassingFailuresAreTriedOnceMoreAfterThePause) {
  make_checker(limits());
  const std::int64_t once = add(at("a.test", "/busy-once"));
  const std::int64_t busy = add(at("b.test", "/busy"));
  const std::int64_t gone = add(at("c.test", "/gone"));
  const std::int64_t unknown = add(at("nowhere.test", "/"));
  const std::int64_t word = add("just words");
  const std::int64_t local = add("mailto:someone@example.com");
  const LinkCheckProgress last = run(std::nullopt);
  EXPECT_EQ(last.state, LinkCheckState::idle);
  EXPECT_EQ(last.done, 6U);
  EXPECT_EQ(outcomes(), (std::map<std::int64_t, std::string>{{once, "ok 200"},
                                                             {busy, "failed 503"},
                                                             {gone, "gone 404"},
                                                             {unknown, "failed"},
                                                             {word, "local"},
                                                             {local, "local"}}));
  std::map<std::string, int> requests;
  for (const auto& each : arrivals())
    ++requests[each.host];
  EXPECT_EQ(requests, (std::map<std::string, int>{{"a.test", 2}, {"b.test", 2}, {"c.test", 1}}));
  // A finished whole-library check is no longer one to resume.
  EXPECT_EQ(setting(web::kLinkCheckStarted), std::nullopt);
  EXPECT_TRUE(setting(web::kLinkCheckFinished));
  for (const auto& each : sink_.all())
    EXPECT_LE(each.done, 6U);
}

TEST_F(LinkCheckRun, AStopDuringThePauseLeavesTheRetriesUnstored) {
  net::LinkCheckLimits slow = limits();
  slow.retry_pause = 5s;
  make_checker(slow);
  const std::int64_t busy = add(at("a.test", "/busy"));
  const std::int64_t fine = add(at("b.test", "/"));
  sink_.expect_new_run();
  const auto begun = SteadyClock::now();
  MUST(checker_->start(state_, sink_, std::nullopt, false));
  // The first pass takes a few milliseconds; then the run waits for the retry.
  std::this_thread::sleep_for(700ms);
  checker_->stop();
  const LinkCheckProgress last = sink_.last();
  EXPECT_EQ(last.state, LinkCheckState::stopped);
  EXPECT_EQ(last.done, 2U);
  EXPECT_LT(SteadyClock::now() - begun, 4s);
  EXPECT_EQ(outcomes(), (std::map<std::int64_t, std::string>{{fine, "ok 200"}}));
  (void)busy;
  // An unfinished whole-library check keeps its start for a resume.
  EXPECT_TRUE(setting(web::kLinkCheckStarted));
  EXPECT_FALSE(checker_->is_running());
}

TEST_F(LinkCheckRun, StartsChooseTheirBookmarksAndResumeWhereTheyStopped) {
  make_checker(limits());
  const std::int64_t trashed_first = add(at("a.test", "/1"), true);
  const std::int64_t two = add(at("a.test", "/2"));
  const std::int64_t three = add(at("b.test", "/3"));
  EXPECT_EQ(trashed_first, 1);
  // Trashed and unknown ids drop out; each bookmark once.
  LinkCheckProgress last = run(std::vector<std::int64_t>{3, 1, 3, 99});
  EXPECT_EQ(last.total, 1U);
  EXPECT_EQ(last.done, 1U);
  EXPECT_EQ(setting(web::kLinkCheckStarted), std::nullopt);
  EXPECT_EQ(outcomes().size(), 1U);

  // A whole-library check, then a resumed one skips what is current since the start kept.
  std::size_t first = sink_.expect_new_run();
  MUST(checker_->start(state_, sink_, std::nullopt, false));
  last = sink_.last();
  EXPECT_EQ(sink_.all().at(first), (LinkCheckProgress{.state = LinkCheckState::running, .done = 0, .total = 2}));
  EXPECT_EQ(last.done, 2U);
  sql("INSERT INTO app_settings (key, value) VALUES ('link_check_started', '2020-01-01T00:00:00.000Z')");
  sql("UPDATE link_checks SET checked_at = '2019-01-01T00:00:00.000Z' WHERE bookmark_id = 2");
  first = sink_.expect_new_run();
  MUST(checker_->start(state_, sink_, std::nullopt, true));
  (void)sink_.last();
  EXPECT_EQ(sink_.all().at(first), (LinkCheckProgress{.state = LinkCheckState::running, .done = 1, .total = 2}));
  (void)two;
  (void)three;
}

TEST_F(LinkCheckRun, AFailedWriteStopsTheRunWithItsError) {
  make_checker(limits());
  // The first batch of fifty goes while the slow links still wait for their answers.
  for (int host = 0; host < 60; ++host)
    add(at("h" + std::to_string(host) + ".test", host < 50 ? "/" : "/stall"));
  sql("CREATE TEMP TRIGGER refuse BEFORE INSERT ON link_checks BEGIN SELECT RAISE(ABORT, 'no room'); END");
  const LinkCheckProgress last = run(std::nullopt);
  EXPECT_EQ(last.state, LinkCheckState::stopped);
  EXPECT_EQ(last.error, "no room");
  EXPECT_TRUE(setting(web::kLinkCheckStarted));
  EXPECT_EQ(checker_->progress(), last);
}

TEST_F(LinkCheckRun, AReplacedLibraryEndsTheRunIdleWithNothingWritten) {
  make_checker(limits());
  for (int host = 0; host < 4; ++host)
    add(at("h" + std::to_string(host) + ".test", "/stall"));
  sink_.expect_new_run();
  MUST(checker_->start(state_, sink_, std::nullopt, false));
  sink_.wait_for([](const LinkCheckProgress& progress) { return progress.state == LinkCheckState::running; });
  sql("DELETE FROM app_settings WHERE key = 'link_check_started'");
  checker_->library_replaced();
  const LinkCheckProgress last = sink_.last();
  EXPECT_EQ(last.state, LinkCheckState::idle);
  EXPECT_EQ(checker_->progress(), std::nullopt);
  EXPECT_TRUE(outcomes().empty());
  EXPECT_EQ(setting(web::kLinkCheckFinished), std::nullopt);
}

TEST_F(LinkCheckRun, EndsOfflineWhenFailuresSpreadOverHostsAndNothingAnswers) {
  make_checker(limits());
  const struct {
    std::string name;
    // A link that answered earlier, the known-good address for the probe.
    std::optional<std::string> known_good;
    LinkCheckState state;
    std::size_t stored;
  } cases[] = {
      {"nothing to probe", std::nullopt, LinkCheckState::offline, 0},
      {"a probe that answers", "/", LinkCheckState::idle, 9},
      {"a probe that does not", "/stall-probe", LinkCheckState::offline, 0},
  };
  for (const auto& each : cases) {
    sql("DELETE FROM bookmarks");
    std::optional<std::int64_t> good;
    if (each.known_good) {
      good = add(at("good.test", *each.known_good));
      auto connection = MUST(state_->conn());
      MUST(db::execute(*connection, "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome, status) "
                                    "SELECT id, url, '2025-01-01T00:00:00.000Z', 'ok', 200 FROM bookmarks"));
    }
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 9; ++i)
      ids.push_back(add(at("h" + std::to_string(i % 3) + ".test", "/stall" + std::to_string(i))));
    const LinkCheckProgress last = run(ids);
    EXPECT_EQ(last.state, each.state) << each.name;
    auto stored = outcomes();
    if (good)
      stored.erase(*good);
    EXPECT_EQ(stored.size(), each.stored) << each.name;
  }
}

TEST_F(LinkCheckRun, AWholeLibraryRunOverThousandsOfLinksTellsItsEndAfterItsRetries) {
  net::LinkCheckLimits quick = limits();
  quick.host_gap = 2ms;
  quick.retry_pause = 20ms;
  make_checker(quick);
  // Ten links on each of 290 sites, as an imported library has them; every tenth site unknown and
  // a few pages gone, so that the retry pass has work after the last link was counted.
  {
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection, "BEGIN"));
    for (int link = 0; link < 10; ++link)
      for (int host = 0; host < 290; ++host)
        tessalytack::testing::insert_link_row(*connection,
                                              at((host % 10 == 0 ? "nowhere" : "h") + std::to_string(host) + ".test",
                                                 (host % 7 == 0 ? "/gone" : "/") + std::to_string(link)));
    MUST(db::execute(*connection, "COMMIT"));
  }
  const LinkCheckProgress last = run(std::nullopt);
  EXPECT_EQ(last, (LinkCheckProgress{.state = LinkCheckState::idle, .done = 2900, .total = 2900, .written = true}));
  EXPECT_EQ(outcomes().size(), 2900U);
  EXPECT_FALSE(checker_->is_running());
  EXPECT_EQ(checker_->progress(), last);
}

TEST_F(LinkCheckRun, EndsOfflineWhenNoNameCanBeAskedButGoesOnOverUnknownNames) {
  make_checker(limits());
  const struct {
    std::string prefix;
    LinkCheckState state;
    std::size_t stored;
  } cases[] = {
      // Nothing answered before and nothing to probe: the names were never asked, so the run pauses.
      {"unasked", LinkCheckState::offline, 0},
      // Names the resolver says do not exist are sites gone, however many.
      {"nowhere", LinkCheckState::idle, 40},
  };
  for (const auto& each : cases) {
    sql("DELETE FROM bookmarks");
    for (int i = 0; i < 40; ++i)
      add(at(each.prefix + std::to_string(i % 10) + ".test", "/" + std::to_string(i)));
    const LinkCheckProgress last = run(std::nullopt);
    EXPECT_EQ(last.state, each.state) << each.prefix;
    EXPECT_EQ(outcomes().size(), each.stored) << each.prefix;
    EXPECT_TRUE(arrivals().empty());
  }
}

// A farm of a thousand links over a hundred hosts, each answer of its own kind: the run must end
// once, with every link stored once, and nothing may come back after its end.
class LinkCheckFarm : public LinkCheckRun {
protected:
  HttpResponse answer(const HttpRequest& request) override {
    const std::string path = request.path();
    const std::string host = request.header("Host").value_or("");
    if (path.starts_with("/hop"))
      return {.status = 301, .headers = {{"Location", "/ok"}}};
    if (path.starts_with("/loop"))
      return {.status = 302, .headers = {{"Location", path}}};
    if (path.starts_with("/away"))
      return {.status = 307, .headers = {{"Location", "http://far.test:" + std::to_string(server_.port()) + "/ok"}}};
    if (path.starts_with("/drop"))
      return {.fault = HttpFault::DropConnection};
    if (path.starts_with("/late"))
      return {.delay = 150ms};
    return LinkCheckRun::answer(request);
  }
};

TEST_F(LinkCheckFarm, AThousandLinksEndOnceWithEachLinkStoredOnce) {
  net::LinkCheckLimits farm = limits();
  farm.host_gap = 1ms;
  farm.max_in_flight = 32;
  // Room for a loaded machine: only the stalled links are meant to run out of time.
  farm.connect_timeout = 600ms;
  farm.total_timeout = 600ms;
  make_checker(farm);
  const char* const kinds[] = {"/gone", "/hop", "/loop", "/slow", "/stall", "/busy", "/drop", "/away", "/late", "/ok"};
  const std::map<std::string, std::string> expected = {
      {"/gone", "gone 404"},   {"/hop", "moved 301"}, {"/loop", "failed"}, {"/slow", "ok 200"}, {"/stall", "failed"},
      {"/busy", "failed 503"}, {"/drop", "failed"},   {"/away", "ok 200"}, {"/late", "ok 200"}, {"/ok", "ok 200"}};
  std::map<std::int64_t, std::string> kind_of;
  {
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection, "BEGIN"));
    for (int link = 0; link < 1000; ++link) {
      const std::string kind = kinds[(link * 7 + link / 100) % 10];
      const std::string address = at("h" + std::to_string(link % 100) + ".test", kind + std::to_string(link));
      kind_of[tessalytack::testing::insert_link_row(*connection, address, false)] = kind;
    }
    MUST(db::execute(*connection, "COMMIT"));
  }
  const LinkCheckProgress last = run(std::nullopt);
  EXPECT_EQ(last.state, LinkCheckState::idle);
  EXPECT_EQ(last.done, 1000U);
  EXPECT_EQ(last.total, 1000U);
  EXPECT_FALSE(last.error.has_value());
  const auto stored = outcomes();
  ASSERT_EQ(stored.size(), 1000U);
  std::map<std::string, std::map<std::string, int>> seen;
  for (const auto& [id, outcome] : stored)
    ++seen[kind_of.at(id)][outcome];
  for (const auto& [kind, outcomes] : seen)
    EXPECT_EQ(outcomes, (std::map<std::string, int>{{expected.at(kind), 100}})) << kind;
  // Nothing of the run may still be on its way: a second run starts and ends on its own.
  checker_->wait_until_idle();
  const std::size_t events = sink_.all().size();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(sink_.all().size(), events);
}

// Names that answer at once until the test slows them, then each after a pause, so that look-ups
// are still on the blocking pool when the runtime stops.
struct SlowNames {
  std::atomic<bool> slow = false;
  std::atomic<int> waiting = 0;

  std::expected<std::vector<net::IpAddress>, net::NameFailure> operator()(std::string_view host) {
    if (slow) {
      ++waiting;
      std::this_thread::sleep_for(250ms);
      --waiting;
    }
    return test_names(host);
  }
};

// The program's end as it comes: the runtime stops while look-ups wait on the blocking pool and
// links are read on the io threads, either with the run still going or after the checker's own
// shut-down. No request may reach a server once the runtime stopped, and what the run leaves
// behind goes with the runtime, without a crash and without keeping the checker waiting.
TEST_F(LinkCheckFarm, StoppingTheRuntimeDuringARunStartsNoRequestAfterwards) {
  for (const bool checker_first : {false, true}) {
    SCOPED_TRACE(checker_first ? "checker shut down first" : "runtime stopped first");
    server_.clear_requests();
    {
      const std::lock_guard lock(mutex_);
      arrivals_.clear();
    }
    sql("DELETE FROM link_checks");
    sql("DELETE FROM bookmarks");
    {
      auto connection = MUST(state_->conn());
      MUST(db::execute(*connection, "BEGIN"));
      for (int link = 0; link < 400; ++link)
        (void)tessalytack::testing::insert_link_row(
            *connection, at("h" + std::to_string(link % 100) + ".test", "/late" + std::to_string(link)), false);
      MUST(db::execute(*connection, "COMMIT"));
    }
    auto names = std::make_shared<SlowNames>();
    auto runtime = std::make_unique<io::Runtime>(tessalytack::testing::system_clock());
    net::LinkCheckLimits farm = limits();
    farm.host_gap = 1ms;
    farm.max_in_flight = 32;
    farm.connect_timeout = 2s;
    farm.total_timeout = 2s;
    auto checker = std::make_shared<web::Checker>(
        *runtime,
        web::Checker::Options{.limits = farm, .resolve = [names](std::string_view host) { return (*names)(host); }});
    sink_.expect_new_run();
    MUST(checker->start(state_, sink_, std::nullopt, false));
    // Links are on their way; from now on every look-up takes its time.
    const auto until = SteadyClock::now() + 20s;
    while (arrivals().size() < 40 && SteadyClock::now() < until)
      std::this_thread::sleep_for(2ms);
    names->slow = true;
    while (names->waiting < 4 && SteadyClock::now() < until)
      std::this_thread::sleep_for(2ms);
    ASSERT_GE(names->waiting.load(), 4);
    if (checker_first)
      checker->shut_down();
    runtime->stop();
    const std::size_t reached = arrivals().size();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(arrivals().size(), reached);
    if (checker_first) {
      // As in the program: the checker goes before the runtime does.
      checker.reset();
      runtime.reset();
    } else {
      runtime.reset();
      std::promise<void> idle;
      std::future<void> let_go = idle.get_future();
      std::thread([checker, idle = std::move(idle)]() mutable {
        checker->wait_until_idle();
        idle.set_value();
      }).detach();
      ASSERT_EQ(let_go.wait_for(5s), std::future_status::ready) << "the run was never let go";
      checker->shut_down();
      checker.reset();
    }
    EXPECT_LT(outcomes().size(), 400U);
  }
}

} // namespace
