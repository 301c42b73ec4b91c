// The feed list and refresh commands through the program's dispatcher and table, on a real library
// file and feed cache: what each answers and sends, the refusals, and a refresh on request against
// a loopback server.
#include "commands/feed_commands.hpp"

#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "feeds/refresh_minutes.hpp"
#include "io/runtime.hpp"
#include "web/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

namespace tessalytack::commands {
namespace {

using testing::HttpResponse;

bool loopback(const web::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

class FeedCommands : public ::testing::Test {
protected:
  testing::TempDir dir;
  std::shared_ptr<library_db::DbState> library = library_db::db_state_new(
      testing::open_fresh_library(dir / "library.db"), std::make_shared<web::LibraryEffects>());
  std::shared_ptr<feeds::FeedCache> cache =
      std::make_shared<feeds::FeedCache>(dir / "feeds.db", std::move(feeds::open_feed_cache(dir.path())->connection));
  RecordingSink sink;
  States states;
  App app{sink, states};
  Dispatcher dispatcher{command_table(), app};

  void SetUp() override {
    states.manage(library);
    states.manage(cache);
  }

  CallAnswer call(std::string_view name, Json args = Json::object()) {
    return call_command(dispatcher, name, std::move(args));
  }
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
  for (const int refused : {4, 1441, 1'000'000}) {
    const CallAnswer answer = call("set_feeds_refresh_minutes", {{"minutes", refused}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value["message"], "Check feeds every 5 minutes to once a day, or only on refresh") << refused;
    EXPECT_EQ(answer.value["code"], "invalid_request");
  }
  for (const int accepted : {0, 5, 1440}) {
    EXPECT_TRUE(call("set_feeds_refresh_minutes", {{"minutes", accepted}}).resolved) << accepted;
    auto connection = MUST(library->conn());
    EXPECT_EQ(feeds::read_feeds_refresh_minutes(*connection), static_cast<std::uint32_t>(accepted));
  }
  EXPECT_TRUE(sent().empty());
}

TEST_F(FeedCommands, FollowingSendsTheListAndASecondFollowAnswersTheSameFeed) {
  const CallAnswer local = call("subscribe_feed", {{"url", "http://localhost/feed"}, {"destination", "feeds"}});
  EXPECT_EQ(local.value, (Json{{"code", "invalid_request"},
                               {"message", "Feeds on this computer or the local network are not followed"},
                               {"detail", "unsupported_url"}}));
  EXPECT_EQ(feeds_in_library(), 0);
  EXPECT_TRUE(sent().empty());

  const CallAnswer first =
      call("subscribe_feed", {{"url", " https://Example.com/feed "}, {"title", "Mine"}, {"destination", "inbox"}});
  ASSERT_TRUE(first.resolved) << first.value.dump();
  EXPECT_EQ(first.value["url"], "https://example.com/feed");
  EXPECT_EQ(first.value["destination"], "inbox");
  const auto events = sink.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "feeds-changed");
  EXPECT_EQ(events[0].second["feeds"].size(), 1u);

  const CallAnswer again = call("subscribe_feed", {{"url", "https://example.com/feed"}, {"destination", "feeds"}});
  EXPECT_EQ(again.value["uid"], first.value["uid"]);
  EXPECT_EQ(again.value["destination"], "inbox");
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  EXPECT_EQ(feeds_in_library(), 1);

  const CallAnswer list = call("list_feeds");
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0]["title"], "Mine");
}

TEST_F(FeedCommands, UnknownFeedsAreNotFoundAndAFeedThatDidNotMoveIsSaidSo) {
  for (const auto* name : {"update_feed", "unsubscribe_feed"}) {
    const CallAnswer answer = call(name, {{"uid", "nobody"}});
    EXPECT_EQ(answer.value["code"], "not_found") << name;
  }
  EXPECT_EQ(call("accept_feed_move", {{"uid", "nobody"}}).value["message"], "This feed has not moved");
  EXPECT_TRUE(sent().empty());

  const std::string uid =
      call("subscribe_feed", {{"url", "https://example.com/a"}, {"destination", "feeds"}}).value["uid"];
  {
    auto connection = MUST(cache->connection.lock());
    MUST(db::execute(*connection, "INSERT INTO feed_state (feed_uid, moved_to) VALUES (?1, ?2)", uid,
                     "https://example.com/b"));
  }
  (void)sink.take();
  const CallAnswer moved = call("accept_feed_move", {{"uid", uid}});
  EXPECT_EQ(moved.value["url"], "https://example.com/b");
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  EXPECT_EQ(call("accept_feed_move", {{"uid", uid}}).value["message"], "This feed has not moved");

  EXPECT_TRUE(call("unsubscribe_feed", {{"uid", uid}}).resolved);
  EXPECT_EQ(call("unsubscribe_feed", {{"uid", uid}}).value["code"], "not_found");
  EXPECT_EQ(feeds_in_library(), 0);
}

TEST_F(FeedCommands, ARefreshOnRequestRunsAndAnswersAfterIt) {
  // Without a refresher registered a refresh does nothing and answers null.
  EXPECT_EQ(call("refresh_feeds").value, nullptr);
  EXPECT_TRUE(sent().empty());

  io::Runtime runtime{{.io_threads = 1, .blocking_threads = 2, .task_threads = 1}};
  web::FetchLimits limits = web::feed_limits;
  limits.address_filter = loopback;
  states.manage(std::make_shared<feeds::FeedRefresher>(runtime, feeds::FeedRefresher::Options{.limits = limits}));
  testing::HttpServer server;
  server.route("GET", "/feed",
               HttpResponse{.body = "<rss version=\"2.0\"><channel><title>T</title><item><guid>1</guid>"
                                    "<title>One</title></item></channel></rss>"});
  {
    auto connection = MUST(library->conn());
    MUST(feeds::insert_feed(*connection, server.url("/feed"), std::nullopt, feeds::FeedDestination::feeds));
  }
  const CallAnswer answer = call("refresh_feeds", {{"feedUid", nullptr}});
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(sent(), (std::vector<std::string>{"feeds-refresh", "feeds-refresh", "feeds-refresh", "feeds-changed"}));
  EXPECT_EQ(call("list_feeds").value[0]["total"], 1);

  EXPECT_TRUE(call("clear_feed_cache").resolved);
  EXPECT_EQ(sent(), std::vector<std::string>{"feeds-changed"});
  EXPECT_EQ(call("list_feeds").value[0]["total"], 0);
}

} // namespace
} // namespace tessalytack::commands
