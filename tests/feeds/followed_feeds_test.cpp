// Followed feeds on a real library file: the address policy, following an address twice,
// renaming, the destination, a new address and unfollowing with its tombstone.
#include "feeds/followed_feeds.hpp"

#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

namespace tessalytack::feeds {
namespace {

TEST(CheckFeedUrl, NormalisesOrRefusesEachKindOfAddress) {
  const struct {
    std::string typed;
    std::variant<std::string, FeedUrlRefusal> answer;
  } cases[] = {
      {"  HTTPS://Example.COM/feed.xml \n", "https://example.com/feed.xml"},
      {"http://example.com", "http://example.com/"},
      {"https://example.com:8443/rss?x=1#top", "https://example.com:8443/rss?x=1#top"},
      {"https://example.com:443/rss", "https://example.com/rss"},
      {"https://user:secret@example.com/feed", "https://example.com/feed"},
      {"https://token@example.com:8080/feed?q", "https://example.com:8080/feed?q"},
      {"ftp://example.com/feed", FeedUrlRefusal::not_web},
      {"file:///home/me/feed.xml", FeedUrlRefusal::not_web},
      {"mailto:me@example.com", FeedUrlRefusal::not_web},
      {"", FeedUrlRefusal::invalid},
      {"   ", FeedUrlRefusal::invalid},
      {"feed.xml", FeedUrlRefusal::invalid},
      {"http://", FeedUrlRefusal::invalid},
      {"http://localhost/feed", FeedUrlRefusal::local},
      {"http://LOCALHOST./feed", FeedUrlRefusal::local},
      {"http://printer.local/feed", FeedUrlRefusal::local},
      {"http://app.localhost/feed", FeedUrlRefusal::local},
      {"http://10.0.0.1/feed", FeedUrlRefusal::local},
      {"http://192.168.1.2/feed", FeedUrlRefusal::local},
      {"http://[::1]/feed", FeedUrlRefusal::local},
      {"http://2130706433/", FeedUrlRefusal::local},
      {"http://0x7f.1/", FeedUrlRefusal::local},
      {"http://93.184.216.34/feed", "http://93.184.216.34/feed"},
  };
  for (const auto& each : cases) {
    const auto checked = check_feed_url(each.typed);
    if (const auto* expected = std::get_if<std::string>(&each.answer)) {
      ASSERT_TRUE(checked) << each.typed;
      EXPECT_EQ(checked->href(), *expected) << each.typed;
    } else {
      ASSERT_FALSE(checked) << each.typed;
      EXPECT_EQ(checked.error(), std::get<FeedUrlRefusal>(each.answer)) << each.typed;
    }
  }
  EXPECT_EQ(feed_url_refusal_message(FeedUrlRefusal::local),
            "Feeds on this computer or the local network are not followed");
}

class FollowedFeeds : public ::testing::Test {
protected:
  testing::TempDir dir;
  db::Connection library = testing::open_fresh_library(dir / "library.db");

  std::int64_t count(std::string_view sql) { return *db::query_value<std::int64_t>(library, sql); }
  FeedSummary follow(std::string_view typed, std::optional<std::string> title = std::nullopt,
                     FeedDestination destination = FeedDestination::feeds) {
    const auto address = check_feed_url(typed);
    EXPECT_TRUE(address) << typed;
    auto feed = insert_feed(library, address->href(), title, destination);
    EXPECT_TRUE(feed) << feed.error().message;
    return feed ? *feed : FeedSummary{};
  }
};

TEST_F(FollowedFeeds, FollowingAnAddressAgainAnswersTheFeedThatHasIt) {
  const FeedSummary first = follow("https://example.com/feed", "  Mine  ", FeedDestination::inbox);
  EXPECT_EQ(first.uid.size(), 36u);
  EXPECT_EQ(first.uid[14], '7');
  EXPECT_EQ(first.title, "Mine");
  EXPECT_EQ(first.destination, FeedDestination::inbox);
  const FeedSummary again = follow(" HTTPS://EXAMPLE.com/feed", "Other", FeedDestination::notify);
  EXPECT_EQ(again, first);
  EXPECT_EQ(count("SELECT count(*) FROM feeds"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM feeds WHERE created_at = updated_at"), 1);
  EXPECT_EQ(follow("https://example.com/blank", "   ").title, std::nullopt);
}

TEST_F(FollowedFeeds, TheListIsInTitleOrderWithUntitledFeedsByAddress) {
  follow("https://c.example/", "b");
  follow("https://a.example/", "B");
  follow("https://b.example/");
  const auto feeds = load_feeds(library);
  ASSERT_TRUE(feeds);
  std::vector<std::string> order;
  for (const auto& feed : *feeds)
    order.push_back(feed.title.value_or(feed.url));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "b", "https://b.example/"}));
}

TEST_F(FollowedFeeds, RenamingAndTheDestinationChangeTheRowOnlyWhenTheyDiffer) {
  const FeedSummary feed = follow("https://example.com/feed", "Old");
  ASSERT_TRUE(db::execute(library, "UPDATE feeds SET updated_at = 'before'"));
  auto same = update_feed_row(library, feed.uid, std::nullopt, std::nullopt);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, feed);
  same = update_feed_row(library, feed.uid, " Old ", FeedDestination::feeds);
  ASSERT_TRUE(same);
  EXPECT_EQ(count("SELECT count(*) FROM feeds WHERE updated_at = 'before'"), 1);

  auto changed = update_feed_row(library, feed.uid, "New", FeedDestination::notify);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, "New");
  EXPECT_EQ(changed->destination, FeedDestination::notify);
  EXPECT_EQ(count("SELECT count(*) FROM feeds WHERE updated_at = 'before'"), 0);
  changed = update_feed_row(library, feed.uid, "", std::nullopt);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->title, std::nullopt);
  EXPECT_EQ(changed->destination, FeedDestination::notify);

  const auto unknown = update_feed_row(library, "no-such-uid", "x", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, db::kNoRowsMessage);
}

TEST_F(FollowedFeeds, ANewAddressPassesThePolicyAndMustBeFree) {
  const FeedSummary feed = follow("https://example.com/feed");
  follow("https://example.com/other");
  auto moved = change_feed_url(library, feed.uid, " https://EXAMPLE.com/new ");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->url, "https://example.com/new");
  EXPECT_EQ(moved->uid, feed.uid);

  const auto taken = change_feed_url(library, feed.uid, "https://example.com/other");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(std::holds_alternative<FeedAddressTaken>(taken.error()));
  const auto local = change_feed_url(library, feed.uid, "http://10.1.2.3/");
  ASSERT_FALSE(local);
  EXPECT_EQ(std::get<FeedUrlRefusal>(local.error()), FeedUrlRefusal::local);
  const auto unknown = change_feed_url(library, "no-such-uid", "https://example.com/third");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(std::get<db::DbError>(unknown.error()).message, db::kNoRowsMessage);
  EXPECT_EQ(count("SELECT count(*) FROM feeds WHERE url = 'https://example.com/new'"), 1);
}

TEST_F(FollowedFeeds, UnfollowingLeavesATombstoneOnce) {
  const FeedSummary feed = follow("https://example.com/feed");
  ASSERT_TRUE(delete_feed(library, feed.uid));
  EXPECT_EQ(count("SELECT count(*) FROM feeds"), 0);
  EXPECT_EQ(*db::query_value<std::string>(library, "SELECT kind FROM tombstones WHERE uid = ?1", feed.uid), "feed");
  EXPECT_EQ(count("SELECT count(*) FROM tombstones WHERE deleted_at = purged_at"), 1);
  const auto again = delete_feed(library, feed.uid);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, db::kNoRowsMessage);
  EXPECT_EQ(count("SELECT count(*) FROM tombstones"), 1);
  // Following the address again makes a new feed.
  EXPECT_NE(follow("https://example.com/feed").uid, feed.uid);
}

TEST(FeedMove, TheRecordedAddressIsReadAndCleared) {
  auto cache = *open_memory_feed_cache();
  EXPECT_EQ(*feed_moved_to(cache, "f"), std::nullopt);
  ASSERT_TRUE(db::execute(cache, "INSERT INTO feed_state (feed_uid) VALUES ('f')"));
  EXPECT_EQ(*feed_moved_to(cache, "f"), std::nullopt);
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_state SET moved_to = 'https://new.example/'"));
  EXPECT_EQ(*feed_moved_to(cache, "f"), "https://new.example/");
  ASSERT_TRUE(clear_feed_moved_to(cache, "f"));
  EXPECT_EQ(*feed_moved_to(cache, "f"), std::nullopt);
}

} // namespace
} // namespace tessalytack::feeds
