// The feeds after a sync touched them, on a real library file and feed cache, with the program's
// refresher fetching from a loopback server: the posts of a feed the sync removed go, the page is
// sent the list, and a feed that came from another device and was never fetched is fetched.
#include "sync_client/feeds_after_sync.hpp"

#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_refresh.hpp"
#include "feeds/followed_feeds.hpp"
#include "offline/library_effects.hpp"

#include "support/http_server.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tessalytack::sync_service {
namespace {

bool loopback(const net::IpAddress& address) { return address.is_v4 && address.bytes[0] == 127; }

class FeedsAfterSync : public ::testing::Test {
protected:
  FeedsAfterSync() {
    net::FetchLimits limits = net::feed_limits;
    limits.address_filter = loopback;
    states_.manage(library_);
    states_.manage(cache_);
    states_.manage(std::make_shared<feeds::FeedRefresher>(runtime_, feeds::FeedRefresher::Options{.limits = limits}));
    server_.route("GET", "/feed",
                  testing::HttpResponse{.body = "<rss version=\"2.0\"><channel><title>T</title><item><guid>1</guid>"
                                                "<title>One</title></item></channel></rss>"});
  }
  ~FeedsAfterSync() override { runtime_.stop(); }

  void add_post(const std::string& feed_uid) {
    auto held = MUST(cache_->connection.lock());
    MUST(db::execute(*held,
                     "INSERT INTO feed_items (feed_uid, key, title, excerpt, fetched_at, published_at) "
                     "VALUES (?1, 'k', 'Post', '', '2026-05-04T09:00:00.000Z', '2026-05-04T09:00:00.000Z')",
                     feed_uid));
  }
  std::int64_t posts_of(const std::string& feed_uid) {
    auto held = MUST(cache_->connection.lock());
    return MUST(db::query_value<std::int64_t>(*held, "SELECT count(*) FROM feed_items WHERE feed_uid = ?1", feed_uid));
  }
  // The refresh it may have started runs on the one task thread, ahead of this.
  void settle() {
    std::promise<void> behind;
    runtime_.run_task([&behind] { behind.set_value(); });
    behind.get_future().wait();
  }
  std::vector<events::Json> feed_lists() {
    std::vector<events::Json> lists;
    for (const auto& [name, payload] : sink_.take())
      if (name == "feeds-changed")
        lists.push_back(payload);
    return lists;
  }

  testing::TempDir dir_;
  io::Runtime runtime_{testing::system_clock(), {.io_threads = 1, .blocking_threads = 2, .task_threads = 1}};
  std::shared_ptr<library_db::DbState> library_ =
      library_db::db_state_new(testing::open_fresh_library(dir_ / "tessalytack.db"),
                               std::make_shared<offline::LibraryEffects>(), runtime_.make_serial());
  std::shared_ptr<feeds::FeedCache> cache_ =
      std::make_shared<feeds::FeedCache>(dir_ / "feeds.db", std::move(feeds::open_feed_cache(dir_.path())->connection));
  testing::HttpServer server_;
  commands::RecordingSink sink_;
  commands::States states_;
  commands::App app_{sink_, states_, runtime_};
};

TEST_F(FeedsAfterSync, RemovedFeedsLoseTheirPostsAndNewOnesAreFetchedOnce) {
  const std::string followed = [&] {
    auto held = MUST(library_->conn());
    return MUST(feeds::insert_feed(*held, server_.url("/feed"), std::nullopt, feeds::FeedDestination::feeds)).uid;
  }();
  const Uuid removed = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
  add_post(followed);
  add_post(removed.text());

  reread_feeds_after_sync(app_, *library_, {{}, {*Uuid::parse(followed), removed}, false, false});
  settle();
  EXPECT_EQ(posts_of(removed.text()), 0);
  EXPECT_GE(posts_of(followed), 1);
  // The followed feed had never been fetched here: the refresh fetched it.
  EXPECT_EQ(server_.requests().size(), 1u);
  auto lists = feed_lists();
  ASSERT_FALSE(lists.empty());
  ASSERT_EQ(lists.front()["feeds"].size(), 1u);
  EXPECT_EQ(lists.front()["feeds"][0]["uid"], followed);

  // A feed deletion alone sends the list again; every listed feed is fetched, so nothing is.
  reread_feeds_after_sync(app_, *library_, {{}, {}, false, true});
  settle();
  EXPECT_EQ(server_.requests().size(), 1u);
  lists = feed_lists();
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists.front()["feeds"].size(), 1u);
}

} // namespace
} // namespace tessalytack::sync_service
