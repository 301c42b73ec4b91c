/*
 * Runs the preview refresher on a fresh library in a temporary directory, with a scripted page
 * fetch in place of the network and a sink that records the events. A test adds bookmarks, starts
 * a run, answers its fetches by hand or by a rule, and waits on the sink for the progress that
 * ends the run. Script and sink are used by the runtime's threads and the test thread at once, so
 * each guards its state with a mutex and signals changes. A rule must be set before the run
 * starts, as fetches already waiting are not answered by it.
 */
#include "web/preview_refresh_run.hpp"

#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace tessalytack;
using namespace std::chrono_literals;
using web::PreviewFetchOutcome;
using web::PreviewFetchResult;
using web::PreviewRefreshProgress;
using web::PreviewRefreshState;

namespace {

// The page fetch of these tests: every fetch waits until the test answers it, or is answered at
// once by the rule the test set.
class ScriptedFetch {
public:
  using Rule = std::function<std::optional<PreviewFetchResult>(const std::string& url)>;

  // The returned function holds this object by pointer, so the object must outlive the refresher
  // that calls it. A fetch is logged first, then offered to the rule; with no rule, or no answer
  // from it, its callback is kept until answer() takes it.
  web::PageFetch fetch() {
    return [this](std::string url, web::PreviewDone done) {
      std::optional<PreviewFetchResult> now;
      {
        const std::lock_guard lock(mutex_);
        asked_.push_back(url);
        // The rule runs under the lock, so it must not call back into this object: the mutex is
        // not recursive and would deadlock. In return, calls of the rule never overlap.
        if (rule_)
          now = rule_(url);
        if (!now) {
          pending_.emplace_back(url, std::move(done));
          most_pending_ = std::max(most_pending_, pending_.size());
        }
      }
      changed_.notify_all();
      // Called after the lock is released, because the callback may lead straight to the next
      // fetch, which takes the same lock.
      if (now)
        done(std::move(*now));
    };
  }
  // Counts for fetches asked from now on. An empty rule makes them wait for the test again.
  void set_rule(Rule rule) {
    const std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }
  // The addresses waiting for an answer, once there are `count`.
  std::vector<std::string> wait_pending(std::size_t count) {
    std::unique_lock lock(mutex_);
    // A timeout fails the test but does not end it; the caller then gets the addresses that are
    // there.
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] { return pending_.size() >= count; })) << pending_.size();
    std::vector<std::string> urls;
    for (const auto& [url, done] : pending_)
      urls.push_back(url);
    return urls;
  }
  // Answers the oldest waiting fetch.
  std::string answer(PreviewFetchResult result) {
    // The lock is released between this wait and the removal below. Entries are taken out here
    // alone, so with one thread answering, the entry that was seen is still in front.
    wait_pending(1);
    std::pair<std::string, web::PreviewDone> first;
    {
      const std::lock_guard lock(mutex_);
      first = std::move(pending_.front());
      pending_.pop_front();
    }
    // Outside the lock, since finishing one fetch may start the next, which adds to the same
    // queue.
    first.second(std::move(result));
    return first.first;
  }
  // The addresses in the order they were asked for, those answered by the rule included.
  std::vector<std::string> asked() {
    const std::lock_guard lock(mutex_);
    return asked_;
  }
  std::size_t most_pending() {
    const std::lock_guard lock(mutex_);
    return most_pending_;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Rule rule_;
  // Oldest first, each with the callback that is still owed an answer.
  std::deque<std::pair<std::string, web::PreviewDone>> pending_;
  std::vector<std::string> asked_;
  // The highest number of fetches waiting together. Those answered by the rule are not counted, so
  // it measures the refresher's limit only in tests that answer by hand.
  std::size_t most_pending_ = 0;
};

PreviewFetchResult outcome(PreviewFetchOutcome kind) { return {.preview = {}, .outcome = kind}; }
// The site name is the one field filled in, so a test decides through it whether the stored
// bookmark changes.
PreviewFetchResult page(std::string site_name) {
  return {.preview = {.site_name = std::move(site_name)}, .outcome = PreviewFetchOutcome::Page};
}

// The events of the runs, waited for by the test.
class RunSink final : public events::EventSink {
public:
  // Takes the events of both the refresher and the link checker and ignores other kinds. Refresh
  // progress is read back from its JSON, so the tests compare what a listener would get.
  void emit(events::EventName event, events::Json payload) override {
    {
      const std::lock_guard lock(mutex_);
      if (event == events::EventName::preview_refresh)
        runs_.push_back(MUST(records::read_json<PreviewRefreshProgress>(payload)));
      else if (event == events::EventName::bookmark_changed)
        changed_ids_.push_back(payload["id"].get<std::int64_t>());
      else if (event == events::EventName::link_check)
        link_checks_.push_back(payload);
    }
    changed_.notify_all();
  }
  // The first progress from the `nth` (0-based) on that is not running.
  PreviewRefreshProgress end_from(std::size_t nth) {
    std::unique_lock lock(mutex_);
    PreviewRefreshProgress found;
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] {
      // Starting at an index lets a test with several runs skip the endings already recorded: with
      // four events on record, end_from(4) waits for the next run. On a timeout the test fails and
      // a default progress is returned.
      for (std::size_t i = nth; i < runs_.size(); ++i)
        if (runs_[i].state != PreviewRefreshState::running) {
          found = runs_[i];
          return true;
        }
      return false;
    }));
    return found;
  }
  PreviewRefreshProgress first_with(PreviewRefreshState state) {
    std::unique_lock lock(mutex_);
    PreviewRefreshProgress found;
    EXPECT_TRUE(changed_.wait_for(lock, 10s, [&] {
      // Searches the whole record from its beginning, so it fits only where no earlier run reached
      // the same state.
      const auto at = std::ranges::find(runs_, state, &PreviewRefreshProgress::state);
      if (at != runs_.end())
        found = *at;
      return at != runs_.end();
    }));
    return found;
  }
  std::vector<PreviewRefreshProgress> runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::int64_t> changed_ids() {
    const std::lock_guard lock(mutex_);
    return changed_ids_;
  }
  // The link-check events once one says the check has ended.
  std::vector<events::Json> link_check_end() {
    std::unique_lock lock(mutex_);
    // Looks at the latest event alone; the earlier ones, sent while the check was running, are
    // returned with it.
    EXPECT_TRUE(changed_.wait_for(lock, 10s,
                                  [&] { return !link_checks_.empty() && link_checks_.back()["state"] != "running"; }));
    return link_checks_;
  }
  std::size_t link_check_count() {
    const std::lock_guard lock(mutex_);
    return link_checks_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<PreviewRefreshProgress> runs_;
  std::vector<std::int64_t> changed_ids_;
  std::vector<events::Json> link_checks_;
};

bool loopback_or_public(const net::IpAddress& address) {
  // The version is tested first, because the first byte of an IPv6 address can be 127 as well.
  return (address.is_v4 && address.bytes[0] == 127) || net::is_public_ip(address);
}

class PreviewRefreshRun : public ::testing::Test {
protected:
  // The refresher stops first, as it holds the checker and hands failed bookmarks to it. Both must
  // be shut down while the sink and the script still exist.
  ~PreviewRefreshRun() override {
    refresher_->shut_down();
    checker_->shut_down();
  }

  std::int64_t add(const std::string& url, bool trashed = false) {
    auto connection = MUST(state_->conn());
    return tessalytack::testing::insert_link_row(*connection, url, trashed);
  }
  std::vector<std::int64_t> add_sites(const std::vector<std::string>& hosts) {
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < hosts.size(); ++i)
      ids.push_back(add("https://" + hosts[i] + "/" + std::to_string(i)));
    return ids;
  }
  PreviewRefreshProgress start(std::vector<std::int64_t> ids, bool append = false) {
    return MUST(refresher_->start(state_, sink_, web::RefreshSelection(std::move(ids)), append));
  }
  // The refresher anew with `in_flight` fetches at once.
  void one_at_a_time() {
    // The old refresher is shut down before it is replaced, so call this before a run is started.
    // The new one shares the script and the checker.
    refresher_->shut_down();
    web::PreviewRefreshLimits limits;
    limits.max_in_flight = 1;
    refresher_ = std::make_shared<web::Refresher>(
        tessalytack::testing::test_runtime(),
        web::Refresher::Options{.limits = limits, .fetch = fetch_.fetch(), .checker = checker_});
  }
  // Shows whether a run wrote to a bookmark: a test compares the values from before and after.
  std::int64_t revision(std::int64_t id) {
    auto connection = MUST(state_->conn());
    return MUST(library::bookmark_by_id(*connection, id)).revision;
  }

  // The order of these members matters. Each is built from those above it, and they are destroyed
  // from the bottom up, so the refresher goes before the script, sink and library it uses.
  tessalytack::testing::TempDir dir_;
  std::shared_ptr<library_db::DbState> state_ = library_db::db_state_new(
      tessalytack::testing::open_fresh_library(dir_ / "library.db"), std::make_shared<offline::LibraryEffects>(),
      tessalytack::testing::test_runtime().make_serial());
  ScriptedFetch fetch_;
  RunSink sink_;
  // The checker sends real requests, so its filter accepts loopback for the test server, and short
  // pauses keep the tests quick.
  std::shared_ptr<web::Checker> checker_ =
      std::make_shared<web::Checker>(tessalytack::testing::test_runtime(), web::Checker::Options{.limits = [] {
                                       net::LinkCheckLimits limits;
                                       limits.address_filter = loopback_or_public;
                                       limits.total_timeout = 2s;
                                       limits.host_gap = 1ms;
                                       limits.retry_pause = 1ms;
                                       return limits;
                                     }()});
  std::shared_ptr<web::Refresher> refresher_ = std::make_shared<web::Refresher>(
      tessalytack::testing::test_runtime(), web::Refresher::Options{.limits =
                                                                        [] {
                                                                          web::PreviewRefreshLimits limits;
                                                                          // The one limit changed here; the tests that expect
                                                                          // three fetches at once rely on the default for the
                                                                          // rest.
                                                                          limits.link_check_poll = 20ms;
                                                                          return limits;
                                                                        }(),
                                                                    .fetch = fetch_.fetch(),
                                                                    .checker = checker_});
};

} // namespace

TEST(PreviewRefreshGroups, SitesAreHostsWithoutLeadingWww) {
  // Case, port, path and leading www labels do not tell sites apart, but other subdomains do. An
  // address without a host gets a key made from the number passed in, here 7, so such bookmarks
  // are not lumped together.
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.Example.org/a", "example.org"},
      {"http://example.org:8080/", "example.org"},
      {"https://www.www.example.org/", "example.org"},
      {"https://WWW.example.org/", "example.org"},
      {"https://blog.example.org/", "blog.example.org"},
      {"not an address", "#7"},
      {"mailto:someone@example.org", "#7"},
  };
  for (const auto& [url, key] : cases)
    EXPECT_EQ(web::refresh_group_key(url, 7), key) << url;
}

TEST_F(PreviewRefreshRun, AnEmptySelectionStillRunsAndEndsDoneAtOnce) {
  const std::int64_t trashed = add("https://a.example/", true);
  // A trashed bookmark and an id that no row has both drop out of the selection, which leaves a
  // total of 0.
  const PreviewRefreshProgress first = start({trashed, 99});
  EXPECT_EQ(first.state, PreviewRefreshState::running);
  EXPECT_EQ(first.total, 0U);
  ASSERT_TRUE(first.started_at);
  const PreviewRefreshProgress last = sink_.end_from(0);
  // Fields not named here must have their defaults, so this also checks that nothing was counted.
  EXPECT_EQ(last, (PreviewRefreshProgress{.started_at = first.started_at, .state = PreviewRefreshState::done}));
  // Waits until nothing more can follow the run; only then does the absence of a link check mean
  // something.
  refresher_->wait_until_idle();
  EXPECT_EQ(refresher_->progress(), last);
  EXPECT_TRUE(fetch_.asked().empty());
  EXPECT_EQ(sink_.link_check_count(), 0U);
}

TEST_F(PreviewRefreshRun, ChosenIdsAreFetchedOnceAndOnlyStoredChangesCount) {
  const std::int64_t five = add("https://a.example/5");
  const std::int64_t three = add("https://b.example/3", true);
  const std::int64_t same = add("https://c.example/s");
  const std::int64_t before = revision(same);
  // Bookmark five gets a new site name. The empty name matches what is stored for the other one
  // below, so that one must count as unchanged.
  fetch_.set_rule([](const std::string& url) { return url.ends_with("/5") ? page("A") : page(""); });
  {
    // The connection is given back at the closing brace, before the run starts to use the library.
    auto connection = MUST(state_->conn());
    MUST(db::execute(*connection, "UPDATE bookmarks SET site_name = '' WHERE id = ?1", same));
  }
  // Of five ids two are left: the second mention of five, the trashed three and the unknown 99
  // fall away.
  EXPECT_EQ(start({five, three, five, 99, same}).total, 2U);
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.done, 2U);
  EXPECT_EQ(last.updated, 1U);
  EXPECT_EQ(last.unchanged, 1U);
  EXPECT_EQ(fetch_.asked(), (std::vector<std::string>{"https://a.example/5", "https://c.example/s"}));
  EXPECT_EQ(sink_.changed_ids(), std::vector<std::int64_t>{five});
  // The progress goes out after every bookmark, then once more at the end.
  EXPECT_EQ(sink_.runs().size(), 4U);
  // A fetched preview equal to the stored one must not touch the row, or its revision would have
  // moved.
  EXPECT_EQ(revision(same), before);
}

// Ten bookmarks share one site under two spellings, and four more have a site each. The site with
// ten must be worked through one by one in selection order, while other sites fill the remaining
// places.
TEST_F(PreviewRefreshRun, ASiteIsFetchedOneAtATimeAndTheRunThreeAtOnce) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 10; ++i)
    hosts.push_back(i % 2 == 0 ? "www.one.example" : "ONE.example");
  for (const char* other : {"two.example", "three.example", "four.example", "five.example"})
    hosts.emplace_back(other);
  const std::vector<std::int64_t> ids = add_sites(hosts);
  start(ids);
  fetch_.wait_pending(3);
  std::vector<std::string> one_order;
  for (std::size_t answered = 0; answered < ids.size(); ++answered) {
    // Waits for one fetch, not three: towards the end the shared site may be the only one left,
    // and it allows no second fetch.
    const std::vector<std::string> waiting = fetch_.wait_pending(1);
    std::set<std::string> sites;
    for (const std::string& url : waiting)
      sites.insert(web::refresh_group_key(url, 0));
    // The set drops repeated sites, so it is smaller than the list as soon as one site is fetched
    // twice at once.
    EXPECT_EQ(sites.size(), waiting.size()) << "two fetches of one site at once";
    const std::string url = fetch_.answer(page("S"));
    if (web::refresh_group_key(url, 0) == "one.example")
      one_order.push_back(url);
  }
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.done, 14U);
  EXPECT_EQ(last.updated, 14U);
  // Equality checks both sides: the limit of three was reached and was not passed.
  EXPECT_EQ(fetch_.most_pending(), 3U);
  ASSERT_EQ(one_order.size(), 10U);
  // The shared site was added first, so its bookmarks have the paths /0 to /9 and must have been
  // fetched in that order.
  for (std::size_t i = 0; i < 10; ++i)
    EXPECT_TRUE(one_order[i].ends_with("/" + std::to_string(i))) << one_order[i];
}

TEST_F(PreviewRefreshRun, LaterStartsAnswerTheRunOrAddTheirBookmarksToIt) {
  const std::vector<std::int64_t> ids = add_sites({"a.example", "b.example"});
  const std::vector<std::int64_t> more = add_sites({"c.example", "d.example"});
  const PreviewRefreshProgress first = start(ids);
  fetch_.wait_pending(2);
  // A second start only answers the running run.
  EXPECT_EQ(start(more), first);
  // An import's start adds what the run does not hold yet.
  const PreviewRefreshProgress added = start({more[0], ids[0], more[1]}, true);
  EXPECT_EQ(added.state, PreviewRefreshState::running);
  for (int i = 0; i < 4; ++i)
    fetch_.answer(page("S"));
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.total, 4U);
  EXPECT_EQ(last.done, 4U);
  EXPECT_EQ(fetch_.asked().size(), 4U);
}

TEST_F(PreviewRefreshRun, AStopLetsTheFetchesInFlightFinishAndChecksNothing) {
  const std::vector<std::int64_t> ids = add_sites({"a.example", "b.example", "c.example", "d.example", "e.example"});
  start(ids);
  fetch_.wait_pending(3);
  // Three fetches are in flight and two bookmarks have not been asked for. The three still count,
  // which gives 3 done of 5, and the other two are never fetched.
  refresher_->stop();
  fetch_.answer(outcome(PreviewFetchOutcome::NotPage));
  fetch_.answer(page("S"));
  fetch_.answer(page("S"));
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.state, PreviewRefreshState::stopped);
  EXPECT_EQ(last.done, 3U);
  EXPECT_EQ(last.total, 5U);
  EXPECT_EQ(last.failed, 1U);
  // One fetch failed, yet a stopped run names no bookmarks to check.
  EXPECT_TRUE(last.check_ids.empty());
  EXPECT_EQ(fetch_.asked().size(), 3U);
  refresher_->wait_until_idle();
  EXPECT_EQ(sink_.link_check_count(), 0U);
}

// How runs that lose the network end: the fetch outcomes in the order they finish (one site each
// unless said), and whether the network test answers.
struct OfflineCase {
  const char* name;
  std::vector<PreviewFetchOutcome> outcomes;
  // Empty where the run must end without asking the network again.
  std::optional<PreviewFetchOutcome> test;
  PreviewRefreshState state;
  // Stays 0 for runs that end offline: fetches lost with the network are not held against their
  // bookmarks.
  std::uint32_t failed;
  std::uint32_t done;
};

TEST_F(PreviewRefreshRun, RunsThatLoseTheNetworkEndOffline) {
  using O = PreviewFetchOutcome;
  // One fetch at a time, so that they finish in selection order.
  one_at_a_time();
  // Five network failures in a row raise the question. Without a page so far the run is offline at
  // once; after a page, one more fetch decides. In the last case the refusal splits the failures
  // into two before it and three after, so five in a row are never reached and all six count as
  // failed.
  const OfflineCase cases[] = {
      {"five timeouts before any page: offline without a test",
       {O::Timeout, O::Timeout, O::Failed, O::Timeout, O::Timeout},
       std::nullopt,
       PreviewRefreshState::offline,
       0,
       5},
      {"after a page, its test times out",
       {O::Page, O::Timeout, O::Timeout, O::Timeout, O::Timeout, O::Timeout},
       O::Timeout,
       PreviewRefreshState::offline,
       0,
       6},
      {"after a page, its test answers even with a 404",
       {O::Page, O::Timeout, O::Timeout, O::Timeout, O::Timeout, O::Timeout, O::Page},
       O::NotPage,
       PreviewRefreshState::done,
       5,
       7},
      {"names that do not resolve are no unchanged previews",
       {O::Page, O::Unresolved, O::Unresolved, O::Unresolved, O::Unresolved, O::Unresolved},
       O::Unresolved,
       PreviewRefreshState::offline,
       0,
       6},
      {"a refusal between the timeouts starts the streak anew",
       {O::Timeout, O::Timeout, O::Refused, O::Timeout, O::Timeout, O::Timeout},
       std::nullopt,
       PreviewRefreshState::done,
       6,
       6},
  };
  for (const OfflineCase& each : cases) {
    SCOPED_TRACE(each.name);
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < each.outcomes.size(); ++i)
      hosts.push_back("s" + std::to_string(i) + "-" + std::to_string(sink_.runs().size()) + ".example");
    const std::vector<std::int64_t> ids = add_sites(hosts);
    std::map<std::string, PreviewFetchOutcome> by_url;
    std::set<std::string> firsts;
    for (std::size_t i = 0; i < ids.size(); ++i)
      by_url["https://" + hosts[i] + "/" + std::to_string(i)] = each.outcomes[i];
    std::mutex mutex;
    std::vector<std::string> tests;
    fetch_.set_rule([&](const std::string& url) -> std::optional<PreviewFetchResult> {
      // Pages answer in selection order, one after another.
      if (firsts.insert(url).second)
        return by_url.at(url) == O::Page ? page("S" + url) : outcome(by_url.at(url));
      const std::lock_guard lock(mutex);
      tests.push_back(url);
      return outcome(*each.test);
    });
    // The number of events before this run, so that the endings of earlier cases are passed over.
    const std::size_t from = sink_.runs().size();
    start(ids);
    const PreviewRefreshProgress last = sink_.end_from(from);
    // Both must be idle before the counts are compared and the next case begins, because a run
    // that ends done with failures also starts a link check.
    refresher_->wait_until_idle();
    checker_->wait_until_idle();
    EXPECT_EQ(last.state, each.state);
    EXPECT_EQ(last.failed, each.failed);
    EXPECT_EQ(last.done, each.done);
    EXPECT_EQ(tests.size(), each.test ? 1U : 0U);
    // The rule refers to locals of this round, so it has to go before they do.
    fetch_.set_rule({});
  }
}

TEST_F(PreviewRefreshRun, AReplacedLibraryHearsNothingMoreOfTheRun) {
  const std::vector<std::int64_t> ids = add_sites({"a.example", "b.example", "c.example", "d.example"});
  start(ids);
  fetch_.wait_pending(3);
  // The count at the moment of replacement. It must not grow until a new run starts, even though
  // three fetches are still open.
  const std::size_t told = sink_.runs().size();
  refresher_->library_replaced();
  EXPECT_EQ(refresher_->progress(), PreviewRefreshProgress{});
  // Added targets left waiting are dropped with the run.
  start({ids[3]}, true);
  // The open fetches still have to be answered, or the refresher would not become idle. Two of
  // them bring pages, and neither may be stored or announced.
  fetch_.answer(outcome(PreviewFetchOutcome::NotPage));
  fetch_.answer(page("S"));
  fetch_.answer(page("S"));
  refresher_->wait_until_idle();
  EXPECT_EQ(sink_.runs().size(), told);
  EXPECT_TRUE(sink_.changed_ids().empty());
  EXPECT_EQ(refresher_->progress(), PreviewRefreshProgress{});
  EXPECT_EQ(fetch_.asked().size(), 3U);
  EXPECT_EQ(sink_.link_check_count(), 0U);
  // The next start is heard again.
  fetch_.set_rule([](const std::string&) { return page("T"); });
  // The same bookmark was dropped a moment ago with the old run, and can be chosen again.
  start({ids[3]});
  EXPECT_EQ(sink_.end_from(told).state, PreviewRefreshState::done);
}

TEST_F(PreviewRefreshRun, BookmarksAddedWhileARunEndsStartTheNextRun) {
  const std::vector<std::int64_t> ids = add_sites({"a.example", "b.example", "c.example"});
  start({ids[0]});
  fetch_.wait_pending(1);
  refresher_->stop();
  // Stopping, the run takes no new work: these wait for the next run.
  start({ids[1], ids[2]}, true);
  fetch_.answer(page("S"));
  EXPECT_EQ(sink_.end_from(0).state, PreviewRefreshState::stopped);
  // Nobody calls start again: the run that was stopped ends with its one fetch, and the two
  // waiting bookmarks are then fetched in a run of their own.
  fetch_.answer(page("S"));
  fetch_.answer(page("S"));
  // The first run ended stopped, so the first progress that says done belongs to the second.
  const PreviewRefreshProgress next = sink_.first_with(PreviewRefreshState::done);
  EXPECT_EQ(next.state, PreviewRefreshState::done);
  EXPECT_EQ(next.total, 2U);
  EXPECT_EQ(fetch_.asked().size(), 3U);
}

TEST_F(PreviewRefreshRun, TheBookmarksThatFailedGetALinkCheck) {
  tessalytack::testing::HttpServer server;
  // Answers the link checker. The previews never reach this server, since the scripted fetch
  // replies for it.
  server.route("GET", "/*", tessalytack::testing::HttpResponse{.status = 404});
  const std::int64_t gone = add(server.url("/gone"));
  const std::int64_t fine = add("https://fine.example/");
  const std::int64_t other = add(server.url("/other"));
  fetch_.set_rule([](const std::string& url) {
    return url.starts_with("https://fine") ? page("F") : outcome(PreviewFetchOutcome::NotPage);
  });
  start({gone, fine, other});
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.state, PreviewRefreshState::done);
  // Compared as sets, so the test does not depend on the order in which the failures were
  // recorded.
  EXPECT_EQ(std::set<std::int64_t>(last.check_ids.begin(), last.check_ids.end()),
            (std::set<std::int64_t>{gone, other}));
  const std::vector<events::Json> checks = sink_.link_check_end();
  // The bookmark whose page was read is left out of the check.
  EXPECT_EQ(checks.back()["total"], 2);
  EXPECT_EQ(checks.back()["done"], 2);
}

TEST_F(PreviewRefreshRun, BookmarksAddedWhileAStartFailsAreNotLost) {
  // The failing start chooses over a second handle on the library, where a table of that name
  // without the picture columns hides the library's own, so that a scope cannot be read there
  // while chosen ids still can; the test holds that handle until the other start added its id.
  fetch_.set_rule([](const std::string&) { return outcome(PreviewFetchOutcome::Blocked); });
  const std::int64_t id = add("https://r.example/");
  // A second handle on the same file, so that the temporary table made below is seen by the
  // failing start alone.
  const auto failing_state = library_db::db_state_new(
      MUST(db::Connection::open(dir_ / "library.db", db::OpenMode::ReadWrite)),
      std::make_shared<offline::LibraryEffects>(), tessalytack::testing::test_runtime().make_serial());
  std::optional<std::expected<PreviewRefreshProgress, std::string>> failed;
  std::thread failing;
  {
    auto held = MUST(failing_state->conn());
    // SQLite looks up a bare table name among the temporary tables first, so on this handle the
    // table hides the one in the library.
    MUST(db::execute(*held, "CREATE TEMP TABLE bookmarks AS SELECT id, url, deleted_at FROM main.bookmarks"));
    failing = std::thread(
        [&] { failed = refresher_->start(failing_state, sink_, web::RefreshSelection(web::Scope::missing), false); });
    // The failing start reports itself as running before it gets the handle. Adding the id only
    // after that puts it in the gap this test is about.
    while (!refresher_->is_running())
      std::this_thread::sleep_for(1ms);
    // The start that is under way has no progress yet, so the answer is a default one; the id is
    // kept all the same.
    EXPECT_EQ(start({id}, true), PreviewRefreshProgress{});
  }
  // Joined after the block, because the thread cannot go on until the handle is given back. The
  // join also makes the result it wrote readable here.
  failing.join();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  // The failed start ends without a run of its own, and the added id then gets one. A blocked
  // fetch counts as unchanged, not as failed.
  const PreviewRefreshProgress last = sink_.end_from(0);
  EXPECT_EQ(last.total, 1U);
  EXPECT_EQ(last.unchanged, 1U);
  // The second library state is a local of this test, so the work must be over before it goes.
  refresher_->wait_until_idle();
}
