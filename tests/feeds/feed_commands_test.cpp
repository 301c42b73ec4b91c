// The feed list and refresh commands through the program's dispatcher and table, on a real library
// file and feed cache: what each answers and sends, the refusals, and a refresh on request against
// a loopback server.
#include "commands/feeds/feed_commands.hpp"

#include "base/try.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "feeds/refresh_minutes.hpp"
#include "io/runtime.hpp"
#include "offline/library_effects.hpp"
#include <fmt/format.h>

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <numeric>
#include <thread>

namespace tessalytack::commands {
namespace {

using testing::HttpResponse;

// Accepts the whole IPv4 range 127.x.x.x and refuses every IPv6 address, ::1 included, so a test
// server has to be reached over IPv4.
bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

// Gives each test its own library, cache and command dispatcher, with events recorded in `sink`.
// Member order matters: `dir` comes first so that it is destroyed last, after the databases inside
// it, and `app` and `dispatcher` come after the objects they are built on.
class FeedCommands : public ::testing::Test {
protected:
  testing::TempDir dir;
  std::shared_ptr<library_db::DbState> library = library_db::db_state_new(
      testing::open_fresh_library(dir / "library.db"), std::make_shared<offline::LibraryEffects>(),
      tessalytack::testing::test_runtime().make_serial());
  std::shared_ptr<feeds::FeedCache> cache =
      std::make_shared<feeds::FeedCache>(dir / "feeds.db", std::move(feeds::open_feed_cache(dir.path())->connection));
  RecordingSink sink;
  States states;
  App app{sink, states, tessalytack::testing::test_runtime()};
  Dispatcher dispatcher{command_table(), app};

  // Registers no refresher, so commands that start a refresh have none to use until a test adds
  // one. A derived fixture that overrides this has to call it first.
  void SetUp() override {
    states.manage(library);
    states.manage(cache);
  }

  // Goes through the same table and dispatcher as the program, so argument names and error shapes
  // are tested too. A refusal is an answer with `resolved` false and the error in `value`, not an
  // exception.
  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return call_command(dispatcher, name, std::move(args));
  }

  // The program's refresher on `runtime`, let fetch from loopback.
  void manage_loopback_refresher(io::Runtime& runtime) {
    // A copy of the program's limits with just the address filter changed, so the other limits
    // still apply in these tests.
    net::FetchLimits limits = net::feed_limits;
    limits.address_filter = loopback;
    states.manage(std::make_shared<feeds::FeedRefresher>(runtime, feeds::FeedRefresher::Options{.limits = limits}));
  }
  // Taking the events empties the sink, so each call reports what was sent since the last one.
  // Calling it twice in a row to look again would give an empty list.
  std::vector<std::string> sent() {
    std::vector<std::string> names;
    for (const auto& [name, payload] : sink.take())
      names.push_back(name);
    return names;
  }
  std::int64_t feeds_in_library() {
    auto connection = MUST(library->conn());
    return MUST(db::query_value<std::int64_t>(*connection, "SELECT count(*) FROM feeds"));
  }
};

TEST_F(FeedCommands, TheIntervalTakesZeroOrFiveMinutesToADay) {
  // 4 and 1441 lie one outside each end of the range 5 to 1440, which the accepted values below
  // touch exactly. 0 is the one value below 5 that is allowed, and stands for refreshing only on
  // request.
  for (const int refused : {4, 1441, 1'000'000}) {
    const CallAnswer answer = call("set_feeds_refresh_minutes", {{"minutes", refused}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value["message"], "Check feeds every 5 minutes to once a day, or only on refresh") << refused;
    EXPECT_EQ(answer.value["code"], "invalid_request");
  }
  for (const int accepted : {0, 5, 1440}) {
    EXPECT_TRUE(call("set_feeds_refresh_minutes", {{"minutes", accepted}}).resolved) << accepted;
    auto connection = MUST(library->conn());
    // Read back from the library database, which shows that the setting was stored and not just
    // accepted.
    EXPECT_EQ(feeds::read_feeds_refresh_minutes(*connection), static_cast<std::uint32_t>(accepted));
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(FeedCommands, FollowingSendsTheListAndASecondFollowAnswersTheSameFeed) {
  // No refresher is registered here, and the local address is still refused, before anything is
  // stored or sent.
  const CallAnswer local = call("subscribe_feed", {{"url", "http://localhost/feed"}, {"destination", "feeds"}});
  EXPECT_EQ(local.value, (Json{{"code", "invalid_request"},
                               {"message", "Feeds on this computer or the local network are not followed"},
                               {"detail", "unsupported_url"}}));
  EXPECT_EQ(feeds_in_library(), 0);
  EXPECT_TRUE(sent().empty());

  // The spaces around the address are trimmed and the host is put in lower case, which lets the
  // second follow below find the same feed.
  const CallAnswer first =
      call("subscribe_feed", {{"url", " https://Example.com/feed "}, {"title", "Mine"}, {"destination", "inbox"}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["url"], "https://example.com/feed");
  EXPECT_EQ(first.value["destination"], "inbox");
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "feeds-changed");
  EXPECT_EQ(events[0].second["feeds"].size(), 1u);

  // Asks for another destination on purpose. The existing feed is answered as it stands, so it
  // stays in "inbox", yet the event is sent again although no row was added.
  const CallAnswer again = call("subscribe_feed", {{"url", "https://example.com/feed"}, {"destination", "feeds"}});
  EXPECT_EQ(again.value["uid"], first.value["uid"]);
  EXPECT_EQ(again.value["destination"], "inbox");
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  EXPECT_EQ(feeds_in_library(), 1);

  const CallAnswer list = call("list_feeds");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["title"], "Mine");
}

TEST_F(FeedCommands, AFeedOnThisComputerIsFollowedOnlyWhereTheRefresherMayFetchIt) {
  testing::HttpServer server;
  server.route("GET", "/feed",
               HttpResponse{.body = "<rss version=\"2.0\"><channel><title>Here</title><item><guid>1</guid>"
                                    "<title>One</title></item></channel></rss>"});
  const Json follow = {{"url", server.url("/feed")}, {"destination", "feeds"}};
  // The program's own refresher keeps to public addresses, and following keeps to them as well.
  states.manage(std::make_shared<feeds::FeedRefresher>(tessalytack::testing::test_runtime()));
  const CallAnswer refused = call("subscribe_feed", follow);
  EXPECT_EQ(refused.value["message"], "Feeds on this computer or the local network are not followed");
  EXPECT_EQ(feeds_in_library(), 0);

  // Takes the place of the refresher registered above. The same request now succeeds, so the
  // decision follows the address filter of whichever refresher is registered at the time of the
  // call.
  manage_loopback_refresher(tessalytack::testing::test_runtime());
  const CallAnswer followed = call("subscribe_feed", follow);
  ASSERT_TRUE(followed.resolved) << followed.value.dump();
  // The refresh that following starts fetches it from here too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Following answers before its refresh has finished, so the list is polled every 20 ms for up to
  // 60 seconds. The check after the loop turns a timeout into a failure.
  while (call("list_feeds").value[0]["total"] != 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(call("list_feeds").value[0]["total"], 1);
}

TEST_F(FeedCommands, UnknownFeedsAreNotFoundAndAFeedThatDidNotMoveIsSaidSo) {
  for (const auto* name : {"update_feed", "unsubscribe_feed"}) {
    const CallAnswer answer = call(name, {{"uid", "nobody"}});
    EXPECT_EQ(answer.value["code"], "not_found") << name;
  }
  // An unknown uid gets the same message as a known feed with no move recorded, unlike the two
  // commands above, which answer not_found.
  EXPECT_EQ(call("accept_feed_move", {{"uid", "nobody"}}).value["message"], "This feed has not moved");
  EXPECT_TRUE(sent().empty());

  const std::string uid =
      call("subscribe_feed", {{"url", "https://example.com/a"}, {"destination", "feeds"}}).value["uid"];
  {
    auto connection = MUST(cache->connection.lock());
    // Records the new address directly in the cache, so no server has to answer with a redirect.
    // The scope ends before the command is called, which releases the cache connection.
    MUST(db::execute(*connection, "INSERT INTO feed_state (feed_uid, moved_to) VALUES (?1, ?2)", uid,
                     "https://example.com/b"));
  }
  (void)sink.take();
  const CallAnswer moved = call("accept_feed_move", {{"uid", uid}});
  EXPECT_EQ(moved.value["url"], "https://example.com/b");
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  // Accepting used up the recorded move, so a second call finds none.
  EXPECT_EQ(call("accept_feed_move", {{"uid", uid}}).value["message"], "This feed has not moved");

  EXPECT_TRUE(call("unsubscribe_feed", {{"uid", uid}}).resolved);
  EXPECT_EQ(call("unsubscribe_feed", {{"uid", uid}}).value["code"], "not_found");
  EXPECT_EQ(feeds_in_library(), 0);
}

TEST_F(FeedCommands, ARefreshOnRequestRunsAndAnswersAfterIt) {
  // Without a refresher registered a refresh does nothing and answers null.
  EXPECT_EQ(call("refresh_feeds").value, nullptr);
  EXPECT_TRUE(sent().empty());

  // A runtime of the test's own, with few threads, so that its work does not mix with tasks on the
  // shared one.
  io::Runtime runtime{tessalytack::testing::system_clock(),
                      {.io_threads = 1, .blocking_threads = 2, .task_threads = 1}};
  manage_loopback_refresher(runtime);
  testing::HttpServer server;
  server.route("GET", "/feed",
               HttpResponse{.body = "<rss version=\"2.0\"><channel><title>T</title><item><guid>1</guid>"
                                    "<title>One</title></item></channel></rss>"});
  {
    auto connection = MUST(library->conn());
    // Inserted directly, not through subscribe_feed, which would send an event and start a refresh
    // of its own. The events checked below then come from the requested refresh alone.
    MUST(feeds::insert_feed(*connection, server.url("/feed"), std::nullopt, feeds::FeedDestination::feeds));
  }
  const CallAnswer answer = call("refresh_feeds", {{"feedUid", nullptr}});
  EXPECT_EQ(answer.value, nullptr);
  // feeds-changed comes last, so a listener that reads the list on that event finds the fetched
  // post. The answer arrives after the refresh, which is why nothing here has to wait.
  EXPECT_EQ(sent(), (std::vector<std::string>{"feeds-refresh", "feeds-refresh", "feeds-refresh", "feeds-changed"}));
  EXPECT_EQ(call("list_feeds").value[0]["total"], 1);

  EXPECT_TRUE(call("clear_feed_cache").resolved);
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  // Clearing empties the cache and leaves the library alone: the feed is still listed, now with no
  // posts.
  EXPECT_EQ(call("list_feeds").value[0]["total"], 0);
}

TEST_F(FeedCommands, ARefreshScheduledByACallDoesNothingOnceTheHandleIsGone) {
  io::Runtime runtime{tessalytack::testing::system_clock(),
                      {.io_threads = 1, .blocking_threads = 2, .task_threads = 1}};
  manage_loopback_refresher(runtime);
  testing::HttpServer server;
  server.route("GET", "/feed", HttpResponse{.body = "<rss version=\"2.0\"><channel><title>T</title></channel></rss>"});
  {
    auto connection = MUST(library->conn());
    MUST(feeds::insert_feed(*connection, server.url("/feed"), std::nullopt, feeds::FeedDestination::feeds));
  }
  // The one task thread waits until the handle that scheduled the refresh is gone.
  std::promise<void> release;
  // With a single task thread, this task holds back everything queued after it. The future is
  // shared because a plain std::future would make the lambda impossible to copy.
  runtime.run_task([gate = release.get_future().share()] { gate.wait(); });
  {
    App short_lived{sink, states, runtime};
    // The refresh is queued behind the gate, and `short_lived` is destroyed at the end of this
    // scope, before the gate opens. The order is therefore fixed and does not depend on timing.
    schedule_feed_refresh(short_lived, std::nullopt);
  }
  release.set_value();
  std::promise<void> drained;
  // Queued last on the one task thread, so once it has run the scheduled refresh has had its turn.
  // Without it the checks below could pass simply because the refresh had not started.
  runtime.run_task([&drained] { drained.set_value(); });
  drained.get_future().wait();
  // Stopped before the checks so that no work is still under way when the requests and events are
  // read.
  runtime.stop();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sent().empty());
}

// Posts n = 1…count of feed "f", post n at sort time (n / 3) hours after noon, so that three
// posts share each time; the ids follow n.
void add_posts(feeds::FeedCache& cache, int count) {
  // The times are text and are compared as text, so the hour may pass 23: post 51 gets 12 + 17 =
  // 29 and still sorts last. The order holds while the hour has two digits.
  auto connection = MUST(cache.connection.lock());
  MUST(db::execute(*connection,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
                   "INSERT INTO feed_items (id, feed_uid, key, title, excerpt, fetched_at, published_at) "
                   "SELECT i, 'f', 'k' || i, 'Post ' || i, 'Excerpt ' || i, '2026-05-04T09:00:00.000Z', "
                   "printf('2026-05-04T%02d:00:00.000Z', 12 + i / 3) FROM n",
                   count));
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::int64_t> ids_of(const Json& page) {
  std::vector<std::int64_t> ids;
  for (const Json& item : page["items"])
    ids.push_back(item["id"]);
  return ids;
}

TEST_F(FeedCommands, PostsPageByTimeAndIdWithoutRepeatingOrSkippingTies) {
  // One more than the page size of 50, so the first page has to give a cursor and the second holds
  // a single post.
  add_posts(*cache, 51);
  const CallAnswer first = call("list_feed_items", {{"query", {{"limit", 50}}}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  ASSERT_EQ(first.value["items"].size(), 50u);
  ASSERT_TRUE(first.value["next"].is_string());
  const CallAnswer second = call("list_feed_items", {{"query", {{"limit", 50}, {"after", first.value["next"]}}}});
  // The last page has a null cursor. The loop further down relies on that to end.
  EXPECT_EQ(second.value["next"], nullptr);
  std::vector<std::int64_t> all = ids_of(first.value);
  for (const std::int64_t id : ids_of(second.value))
    all.push_back(id);
  // Newest time first, the higher id first within one time: 51 alone, then 50, 49, 48, …
  std::vector<std::int64_t> expected{51};
  // `top` is the highest id of each group that shares a time. The last group starts at 2 and gives
  // 2 and 1; the bound id >= 1 drops 0, which has no post. The whole list comes to 51 down to 1.
  for (int top = 50; top >= 2; top -= 3)
    for (int id = top; id > top - 3 && id >= 1; --id)
      expected.push_back(id);
  EXPECT_EQ(all, expected);
  // A page boundary inside a tie: pages of 2 walk the same order.
  std::vector<std::int64_t> walked;
  // A null cursor asks for the first page, so the loop needs no separate first call.
  Json after = nullptr;
  do {
    // The pages are 51 and 50, then 49 and 48, so the first break falls inside the group 50, 49,
    // 48. A cursor holding the time alone would repeat or skip posts there.
    const Json page = call("list_feed_items", {{"query", {{"limit", 2}, {"after", after}}}}).value;
    for (const std::int64_t id : ids_of(page))
      walked.push_back(id);
    after = page["next"];
  } while (!after.is_null());
  EXPECT_EQ(walked, expected);
  // A limit of 0 means the default size, not an empty page: 50 of the 51 posts come back.
  EXPECT_EQ(call("list_feed_items", {{"query", {{"limit", 0}}}}).value["items"].size(), 50u);
  // Leaving the limit out is different from 0. The arguments cannot be read, and the answer is a
  // plain string naming the field, not an object with a code.
  const CallAnswer no_size = call("list_feed_items", {{"query", Json::object()}});
  EXPECT_FALSE(no_size.resolved);
  EXPECT_TRUE(no_size.value.get<std::string>().contains("limit")) << no_size.value;
  EXPECT_TRUE(sent().empty());
}

TEST_F(FeedCommands, AMalformedCursorIsRefusedAndOneWithoutABarIsIgnored) {
  add_posts(*cache, 3);
  // The part after the bar has to be a whole integer that fits in 64 bits. The last word has
  // twenty digits, while the largest such number has nineteen.
  for (const std::string word : {"", "+", "-", "abc", "12x", "99999999999999999999"}) {
    const CallAnswer answer = call("list_feed_items", {{"query", {{"limit", 5}, {"after", "2026|" + word}}}});
    EXPECT_EQ(answer.value, (Json{{"code", "database_error"}, {"message", "Invalid parameter name: " + word}})) << word;
  }
  EXPECT_EQ(call("list_feed_items", {{"query", {{"limit", 5}, {"after", "no bar"}}}}).value["items"].size(), 3u);
  // A leading plus is accepted, so this cursor means post 3 at 13:00. The page starts strictly
  // after it and holds posts 2 and 1, both at 12:00.
  EXPECT_EQ(call("list_feed_items", {{"query", {{"limit", 5}, {"after", "2026-05-04T13:00:00.000Z|+3"}}}})
                .value["items"]
                .size(),
            2u);
}

TEST_F(FeedCommands, UnreadOnlyKeepsTheNamedPostsEvenBeyondTheVariableLimit) {
  add_posts(*cache, 6);
  EXPECT_EQ(call("set_feed_items_read", {{"ids", {1, 2, 3}}, {"read", true}}).value, nullptr);
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  EXPECT_EQ(ids_of(call("list_feed_items", {{"query", {{"limit", 10}, {"unread_only", true}}}}).value),
            (std::vector<std::int64_t>{6, 5, 4}));
  // The ids run from 2 to 40001, more than the 32766 variables SQLite allows in a statement by
  // default, so binding one variable for each id would fail.
  std::vector<std::int64_t> keep(40'000);
  std::iota(keep.begin(), keep.end(), 2);
  const CallAnswer kept = call("list_feed_items", {{"query", {{"limit", 10}, {"unread_only", true}, {"keep", keep}}}});
  ASSERT_TRUE(kept.resolved) << kept.value.dump();
  // Posts 2 and 3 are read and stay because they are named. Post 1 is read and not named, so it is
  // left out, and ids without a post add nothing.
  EXPECT_EQ(ids_of(kept.value), (std::vector<std::int64_t>{6, 5, 4, 3, 2}));
  // keep without unread_only changes nothing.
  EXPECT_EQ(call("list_feed_items", {{"query", {{"limit", 10}, {"keep", {1}}}}}).value["items"].size(), 6u);
  // Marking read again keeps the first time, and an empty list changes nothing and sends nothing.
  EXPECT_EQ(call("set_feed_items_read", {{"ids", Json::array()}, {"read", true}}).value, nullptr);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(call("set_feed_items_read", {{"ids", {1}}, {"read", false}}).value, nullptr);
  // Post 1 was just made unread, so it counts along with 4, 5 and 6. The answer is the number of
  // posts changed, and with no feed named it covers the whole cache.
  EXPECT_EQ(call("mark_feed_read", {{"feedUid", nullptr}, {"upTo", nullptr}}).value, 4);
  EXPECT_EQ(sent(), (std::vector<std::string>{"feeds-changed", "feeds-changed"}));
  // Nothing was left unread, so the count is 0 and no event follows.
  EXPECT_EQ(call("mark_feed_read", {{"feedUid", "f"}, {"upTo", nullptr}}).value, 0);
  EXPECT_TRUE(sent().empty());
}

TEST_F(FeedCommands, ASearchOfTwoWordsNeedsBothInTitleOrExcerpt) {
  {
    auto connection = MUST(cache->connection.lock());
    MUST(db::execute(*connection,
                     "INSERT INTO feed_items (id, feed_uid, key, title, excerpt, fetched_at) VALUES "
                     "(1, 'f', 'a', 'Alpha news', 'about Beta', 't1'), (2, 'f', 'b', 'ALPHA', 'nothing', 't2'), "
                     "(3, 'f', 'c', 'beta', NULL, 't3'), (4, 'f', 'd', 'Alpha Beta', NULL, 't4')"));
  }
  // Extra spaces are ignored and case does not matter. Post 4 has both words in its title and post
  // 1 has one in each column, while 2 and 3 each lack a word.
  EXPECT_EQ(ids_of(call("list_feed_items", {{"query", {{"limit", 9}, {"search", " alpha   beta "}}}}).value),
            (std::vector<std::int64_t>{4, 1}));
  // A search of nothing but spaces has no words to match, so it filters nothing.
  EXPECT_EQ(call("list_feed_items", {{"query", {{"limit", 9}, {"search", "   "}}}}).value["items"].size(), 4u);
  // The bound is inclusive, since t3 itself is kept. These posts have no publication time, so the
  // time they were fetched is used instead.
  EXPECT_EQ(ids_of(call("list_feed_items", {{"query", {{"limit", 9}, {"since", "t3"}}}}).value),
            (std::vector<std::int64_t>{4, 3}));
}

TEST_F(FeedCommands, APostShowsItsBookmarkOnlyWhileTheBookmarkIsLive) {
  // Replaces the page fetch with one that answers at once with an empty preview, so adding a
  // bookmark needs no network.
  app.set_preview_fetch([](std::string, std::move_only_function<void(records::PagePreview)> done) { done({}); });
  const CallAnswer added = call("add_bookmark", {{"url", "https://example.com/post"}, {"tags", Json::array()}});
  ASSERT_TRUE(added.resolved) << added.value.dump();
  std::int64_t id = 0;
  std::string uid;
  {
    auto connection = MUST(library->conn());
    id = MUST(db::query_value<std::int64_t>(*connection, "SELECT id FROM bookmarks"));
    uid = MUST(db::query_value<std::string>(*connection, "SELECT uid FROM bookmarks WHERE id = ?1", id));
  }
  add_posts(*cache, 2);
  {
    auto connection = MUST(cache->connection.lock());
    MUST(db::execute(*connection, "UPDATE feed_items SET bookmark_uid = ?1 WHERE id = 2", uid));
    // Post 1 points at a bookmark the library does not have. The two live in separate databases,
    // so such a link can exist, and it has to show as no bookmark instead of failing the list.
    MUST(db::execute(*connection, "UPDATE feed_items SET bookmark_uid = 'unknown' WHERE id = 1"));
  }
  const auto bookmark_ids = [&] {
    std::vector<Json> ids;
    const CallAnswer page = call("list_feed_items", {{"query", {{"limit", 5}}}});
    EXPECT_TRUE(page.resolved) << page.value.dump();
    for (const Json& item : page.value["items"])
      ids.push_back(item["bookmark_id"]);
    return ids;
  };
  // Both posts share one time, so post 2, with the higher id, comes first.
  EXPECT_EQ(bookmark_ids(), (std::vector<Json>{id, nullptr}));
  ASSERT_TRUE(call("trash_bookmark", {{"id", id}}).resolved);
  // Trashing hides the id without breaking the link, because restoring the bookmark below brings
  // the same id back with no change made to the post.
  EXPECT_EQ(bookmark_ids(), (std::vector<Json>{nullptr, nullptr}));
  ASSERT_TRUE(call("restore_bookmark", {{"id", id}}).resolved);
  EXPECT_EQ(bookmark_ids(), (std::vector<Json>{id, nullptr}));
}

// Base64 text whose bytes are not UTF-8 reaches the cache and the article as U+FFFD, so the post
// still opens.
TEST_F(FeedCommands, AnEntryWhoseDecodedTextIsNotUtf8StillOpens) {
  io::Runtime runtime{tessalytack::testing::system_clock(),
                      {.io_threads = 1, .blocking_threads = 2, .task_threads = 1}};
  manage_loopback_refresher(runtime);
  testing::HttpServer server;
  server.route("GET", "/feed",
               HttpResponse{.body =
                                "<feed version=\"0.3\" xmlns=\"http://purl.org/atom/ns#\"><title>T</title>"
                                "<entry><id>1</id><title mode=\"base64\">Q2Fm6SBhdSBsYWl0</title>"
                                "<summary mode=\"base64\">TmHvdmUg/yBzdW1tYXJ5</summary>"
                                "<content type=\"text/html\" mode=\"base64\">PHA+UulzdW3pIG9mIHRoZSBkYXk8L3A+</content>"
                                "</entry></feed>"});
  {
    auto connection = MUST(library->conn());
    MUST(feeds::insert_feed(*connection, server.url("/feed"), std::nullopt, feeds::FeedDestination::feeds));
  }
  ASSERT_TRUE(call("refresh_feeds", {{"feedUid", nullptr}}).resolved);
  const Json items = call("list_feed_items", {{"query", {{"limit", 50}}}}).value["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  // The replacement character stands where the decoded bytes were not UTF-8. JSON text has to be
  // UTF-8, so the raw bytes could not be passed on in an answer.
  EXPECT_EQ(items[0]["title"], "Caf\uFFFD au lait");
  EXPECT_EQ(items[0]["excerpt"], "Na\uFFFDve \uFFFD summary");
  const CallAnswer article = call("get_feed_article", {{"id", items[0]["id"]}});
  ASSERT_TRUE(article.resolved) << article.value.dump();
  EXPECT_EQ(article.value["title"], "Caf\uFFFD au lait");
  // Looks for the sentence alone, so the markup around it is free to change.
  EXPECT_NE(article.value["html"].get<std::string>().find("R\uFFFDsum\uFFFD of the day"), std::string::npos)
      << article.value["html"];
}

TEST_F(FeedCommands, AnArticleEscapesItsExcerptWhenItHasNoBody) {
  {
    auto connection = MUST(cache->connection.lock());
    // Post 1 has a body of spaces, which counts as no body, and no title. Post 2 has neither body
    // nor excerpt. Post 3 has both, and its body is used.
    MUST(db::execute(*connection,
                     "INSERT INTO feed_items (id, feed_uid, key, title, excerpt, content_html, fetched_at) VALUES "
                     "(1, 'f', 'a', NULL, 'Fish & <chips> \"now\"', '  ', 't'), (2, 'f', 'b', 'T', NULL, NULL, 't'), "
                     "(3, 'f', 'c', 'T', 'x', '<p>Body</p>', 't')"));
  }
  const Json article = call("get_feed_article", {{"id", 1}}).value;
  // The excerpt is plain text, so &, < and > are escaped before it goes inside the paragraph.
  // Quotation marks can stay as they are in element content.
  EXPECT_EQ(article["html"], "<p>Fish &amp; &lt;chips&gt; \"now\"</p>");
  EXPECT_EQ(article["title"], "");
  EXPECT_EQ(article["language"], nullptr);
  // With nothing to show, the answer is still a valid empty paragraph, not an error or null.
  EXPECT_EQ(call("get_feed_article", {{"id", 2}}).value["html"], "<p></p>");
  EXPECT_EQ(call("get_feed_article", {{"id", 3}}).value["html"], "<p>Body</p>");
  EXPECT_EQ(call("get_feed_article", {{"id", 9}}).value,
            (Json{{"code", "not_found"}, {"message", "Query returned no rows"}}));
}

// Adds two posts for the save tests: one with a link, a padded title and a blank excerpt, and one
// with no link at all. They are inserted after the base SetUp and under a lock that ends with this
// one.
class SavingPosts : public FeedCommands {
protected:
  void SetUp() override {
    FeedCommands::SetUp();
    app.set_preview_fetch([](std::string, std::move_only_function<void(records::PagePreview)> done) { done({}); });
    auto connection = MUST(cache->connection.lock());
    MUST(db::execute(*connection, "INSERT INTO feed_items (id, feed_uid, key, url, title, excerpt, fetched_at) VALUES "
                                  "(1, 'f', 'a', 'https://example.com/one', '  One  ', '   ', 't'), "
                                  "(2, 'f', 'b', NULL, 'No link', NULL, 't')"));
  }
  // `columns` is pasted into the SQL, so a test can ask for expressions as well as column names.
  // They come back as one JSON array in the order given, with SQLite's 1 and 0 for true and false.
  // A bookmark with that address has to exist, or MUST fails.
  Json bookmark_row(std::string_view columns) {
    auto connection = MUST(library->conn());
    return MUST(db::query_row(
        *connection, fmt::format("SELECT json_array({}) FROM bookmarks WHERE url = 'https://example.com/one'", columns),
        [](const db::Row& row) -> std::expected<Json, db::DbError> {
          return Json::parse(TRY(row.get<std::string>(0)));
        }));
  }
};

TEST_F(SavingPosts, ANewBookmarkIsMadeAndItsUndoLeavesItTrashedAsOfItsCreation) {
  const CallAnswer saved = call("save_feed_item", {{"id", 1}, {"place", "library"}, {"favorite", false}});
  ASSERT_TRUE(saved.resolved) << saved.value.dump();
  EXPECT_EQ(saved.value["created"], true);
  // The title is stored without its padding, and the blank excerpt becomes no description instead
  // of a string of spaces.
  EXPECT_EQ(saved.value["bookmark"]["title"], "One");
  EXPECT_EQ(saved.value["bookmark"]["description"], nullptr);
  ASSERT_TRUE(saved.value["command"].is_number());
  EXPECT_EQ(bookmark_row("source, source_name, deleted_at IS NULL, triaged_at IS NOT NULL"),
            (Json{"feed", "", 1, 1})); // the feed is not followed and its site is not known
  const auto events = sink.take();
  // At least two, because further events may follow. What is fixed is that the bookmark event
  // comes before the feed event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0].first, "bookmark-changed");
  EXPECT_EQ(events[1].first, "feeds-changed");
  {
    auto connection = MUST(cache->connection.lock());
    EXPECT_EQ(MUST(db::query_value<std::int64_t>(
                  *connection, "SELECT read_at IS NOT NULL AND bookmark_uid IS NOT NULL FROM feed_items WHERE id = 1")),
              1);
  }
  ASSERT_TRUE(call("undo", {{"command", saved.value["command"]}}).resolved);
  // Undoing a creation keeps the row, with its deletion time equal to its creation time. The save
  // that follows depends on that row still being there to restore.
  EXPECT_EQ(bookmark_row("deleted_at = created_at"), (Json{1}));

  // Saving again restores it from the trash, into the reading list, as a favourite.
  const CallAnswer restored = call("save_feed_item", {{"id", 1}, {"place", "reading"}, {"favorite", true}});
  EXPECT_EQ(restored.value["created"], false);
  EXPECT_TRUE(restored.value["command"].is_number());
  EXPECT_EQ(bookmark_row("deleted_at IS NULL, reading_at IS NOT NULL, is_favorite"), (Json{1, 1, 1}));
  // And once more: the live bookmark is answered as it is, with no undo and no bookmark event.
  (void)sink.take();
  // Asks for another place and no favourite on purpose. The live bookmark keeps its own state, so
  // is_favorite is still 1 afterwards, and as nothing changed there is no command to undo.
  const CallAnswer existing = call("save_feed_item", {{"id", 1}, {"place", "inbox"}, {"favorite", false}});
  EXPECT_EQ(existing.value["created"], false);
  EXPECT_EQ(existing.value["command"], nullptr);
  EXPECT_EQ(bookmark_row("is_favorite"), (Json{1}));
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
}

TEST_F(SavingPosts, APostWithoutALinkOrAnUnknownPostIsRefused) {
  EXPECT_EQ(
      call("save_feed_item", {{"id", 2}, {"place", "library"}, {"favorite", false}}).value,
      (Json{{"code", "invalid_request"}, {"message", "This post has no link to save"}, {"detail", "invalid_url"}}));
  EXPECT_EQ(call("save_feed_item", {{"id", 9}, {"place", "library"}, {"favorite", false}}).value["code"], "not_found");
  // "desk" is not a known place, so the call is refused although post 1 exists and has a link.
  EXPECT_FALSE(call("save_feed_item", {{"id", 1}, {"place", "desk"}, {"favorite", false}}).resolved);
  EXPECT_TRUE(sent().empty());
}

TEST_F(SavingPosts, AnInboxFetchSavesAtMostTwentyNewPostsAndSkipsKnownAddresses) {
  std::vector<std::int64_t> ids;
  {
    auto connection = MUST(cache->connection.lock());
    // Makes 25 posts, ids 10 to 34, so that five lie beyond the limit of twenty.
    for (int n = 10; n < 35; ++n) {
      MUST(db::execute(*connection,
                       "INSERT INTO feed_items (id, feed_uid, key, url, title, fetched_at) VALUES (?1, 'f', ?2, ?3, "
                       "'T', 't')",
                       n, fmt::format("k{}", n), fmt::format("https://example.com/p/{}", n)));
      ids.push_back(n);
    }
  }
  // Post 10 is already a bookmark; post 11 differs from one only in a tracking parameter.
  ASSERT_TRUE(call("add_bookmark", {{"url", "https://example.com/p/10"}, {"tags", Json::array()}}).resolved);
  ASSERT_TRUE(
      call("add_bookmark", {{"url", "https://example.com/p/11?utm_source=x"}, {"tags", Json::array()}}).resolved);
  (void)sink.take();
  // The step is called directly, as a refresh would call it with the ids of its new posts, so no
  // server or refresher is needed.
  const feeds::InboxStep step = inbox_save_step(app);
  const feeds::FeedSummary feed{
      .uid = "f", .url = "https://example.com/feed", .destination = feeds::FeedDestination::inbox};
  const auto made = step(feed, ids);
  ASSERT_TRUE(made) << feeds::refresh_error_message(made.error());
  // The known posts use up places: ids 10 to 29 are considered, 10 and 11 are skipped, and 12 to
  // 29 are saved. Posts 30 and 31 do not move up to fill the gap.
  EXPECT_EQ(*made, 18u); // the first 20, less the two already known
  auto connection = MUST(cache->connection.lock());
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(*connection,
                                               "SELECT count(*) FROM feed_items WHERE bookmark_uid IS NOT NULL")),
            18);
  // Post 30 is the first one past the limit and is still without a bookmark, so the twenty are
  // taken from the front of the list.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(*connection, "SELECT min(id) FROM feed_items WHERE id >= 30 AND "
                                                            "bookmark_uid IS NULL")),
            30);
}

TEST_F(SavingPosts, AnInboxBatchThatFailsHalfwayLeavesNoBookmarkAndEveryPostUnsaved) {
  std::vector<std::int64_t> ids;
  {
    auto connection = MUST(cache->connection.lock());
    for (int n = 10; n < 15; ++n) {
      MUST(db::execute(*connection,
                       "INSERT INTO feed_items (id, feed_uid, key, url, title, fetched_at) VALUES (?1, 'f', ?2, ?3, "
                       "'T', 't')",
                       n, fmt::format("k{}", n), fmt::format("https://example.com/p/{}", n)));
      ids.push_back(n);
    }
  }
  {
    // The third insert of the batch fails, after two have gone in.
    auto connection = MUST(library->conn());
    // A TEMP trigger exists only on the connection that made it, so this works because the step
    // writes through the same library connection. It runs before each insert, so a count of 2
    // stops the third. ABORT undoes only the failing statement, which leaves the first two inserts
    // for the step itself to roll back.
    MUST(db::execute(*connection, "CREATE TEMP TRIGGER third_insert_fails BEFORE INSERT ON main.bookmarks "
                                  "WHEN (SELECT count(*) FROM main.bookmarks) >= 2 "
                                  "BEGIN SELECT RAISE(ABORT, 'no room for a third'); END"));
  }
  const feeds::InboxStep step = inbox_save_step(app);
  const feeds::FeedSummary feed{
      .uid = "f", .url = "https://example.com/feed", .destination = feeds::FeedDestination::inbox};
  const auto made = step(feed, ids);
  ASSERT_FALSE(made);
  EXPECT_NE(feeds::refresh_error_message(made.error()).find("no room for a third"), std::string::npos);
  {
    auto connection = MUST(library->conn());
    // Zero, not two, shows that the batch is one transaction.
    EXPECT_EQ(MUST(db::query_value<std::int64_t>(*connection, "SELECT count(*) FROM bookmarks")), 0);
    // Dropped through the same connection, since the trigger would otherwise stop the second
    // attempt too.
    MUST(db::execute(*connection, "DROP TRIGGER temp.third_insert_fails"));
  }
  {
    auto connection = MUST(cache->connection.lock());
    // Library and cache are separate databases, so the rollback above does not cover the posts.
    // They have to be marked only once the bookmarks are in, or a failed batch would leave posts
    // read and linked to nothing.
    EXPECT_EQ(MUST(db::query_value<std::int64_t>(*connection,
                                                 "SELECT count(*) FROM feed_items WHERE bookmark_uid IS NOT NULL OR "
                                                 "read_at IS NOT NULL")),
              0);
  }
  EXPECT_TRUE(sent().empty());
  // The next fetch saves the same posts whole.
  const auto again = step(feed, ids);
  ASSERT_TRUE(again) << feeds::refresh_error_message(again.error());
  // All five are saved because the failed attempt left neither a bookmark nor a mark on a post
  // that would make one look known.
  EXPECT_EQ(*again, 5u);
}

} // namespace
} // namespace tessalytack::commands
