// The feed cache store on a real cache: the first-fetch rule, remembered keys, what a later fetch
// keeps, the sweep's age, cap and vacuum, the health each failure gives and the list's counts.
#include "feeds/feed_store.hpp"

#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/followed_feeds.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>

namespace tessalytack::feeds {
namespace {

using namespace std::chrono_literals;

const values::UtcTime kFetch = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;
// Built from kFetch, so it must stay below it: constants in one file are initialised in the order
// they are written.
const std::string kFetchText = values::format_timestamp(kFetch);

std::string days_before(int days) { return values::format_timestamp(kFetch - std::chrono::days{days}); }

// Posts numbered from 0, post n dated n hours before the fetch.
ParsedFeed feed_of(int count, std::optional<std::string> title = "The Feed") {
  // Post 0 is the newest and carries exactly kFetchText as its date. A count of 0 gives a feed
  // with only a title, to be filled by hand.
  ParsedFeed feed{.title = std::move(title)};
  for (int n = 0; n < count; ++n)
    feed.items.push_back(ParsedItem{.key = fmt::format("post-{}", n),
                                    .title = fmt::format("Post {}", n),
                                    .published_at = values::format_timestamp(kFetch - std::chrono::hours{n})});
  return feed;
}

class FeedStore : public ::testing::Test {
protected:
  testing::TempDir dir;
  db::Connection cache = std::move(open_feed_cache(dir.path())->connection);

  std::int64_t count(std::string_view sql) { return *db::query_value<std::int64_t>(cache, sql); }
  // The argument is pasted into the SQL as it is, so a caller can add a condition after the table
  // name, as the sweep test does with WHERE feed_uid.
  std::vector<std::string> keys(std::string_view table) {
    return *db::query_rows(cache, fmt::format("SELECT key FROM {} ORDER BY key", table), db::column<std::string>(0));
  }
  // Gives the ids of the posts that are new in the cache; posts that were only updated or are
  // remembered in feed_seen are not among them. On a failure the test is marked failed and the
  // list is empty.
  std::vector<std::int64_t> store(const ParsedFeed& feed, const std::string& at = kFetchText,
                                  std::string_view uid = "feed-1") {
    auto stored = store_fetched_feed(cache, uid, feed, at);
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message);
    return stored ? *stored : std::vector<std::int64_t>{};
  }
};

TEST_F(FeedStore, AFirstFetchKeepsTheTwentyNewestAndRemembersTheRest) {
  for (const auto& [posts, stored] : {std::pair{5, 5}, {20, 20}, {21, 20}, {30, 20}}) {
    // Emptying the cache makes each round a first fetch again; otherwise the limit of twenty would
    // apply to the first round only.
    ASSERT_TRUE(empty_feed_cache(cache));
    EXPECT_EQ(store(feed_of(posts)).size(), static_cast<std::size_t>(stored)) << posts;
    // What is not stored is remembered: 21 posts leave 1 row here, 30 leave 10, and up to 20 leave
    // none.
    EXPECT_EQ(count("SELECT count(*) FROM feed_seen"), posts - stored) << posts;
  }
  // 30 posts: 20 newest stored, the 10 oldest remembered for 90 days.
  EXPECT_EQ(count("SELECT min(key = 'post-0') FROM feed_items WHERE key = 'post-0'"), 1);
  // substr counts from 1, so position 6 is the number after "post-", and the cast compares it as a
  // number. Higher numbers are older, so 20 and above are the ones left out.
  EXPECT_EQ(count("SELECT count(*) FROM feed_items WHERE CAST(substr(key, 6) AS INTEGER) >= 20"), 0);
  // DISTINCT read as a single value relies on all ten rows sharing one time, counted from the
  // fetch and not from each post's date.
  EXPECT_EQ(*db::query_value<std::string>(cache, "SELECT DISTINCT until FROM feed_seen"),
            values::format_timestamp(kFetch + std::chrono::days{90}));
  // The same document again stores nothing new and keeps the ten remembered.
  EXPECT_TRUE(store(feed_of(30), values::format_timestamp(kFetch + 1h)).empty());
  EXPECT_EQ(count("SELECT count(*) FROM feed_items"), 20);
  EXPECT_EQ(count("SELECT count(*) FROM feed_seen"), 10);
}

// The line between old and recent lies between 6 and 8 days before the fetch. A post without a
// date counts as recent and stays unread.
TEST_F(FeedStore, OnlyAFirstFetchStoresOldPostsAsRead) {
  ParsedFeed first = feed_of(0);
  first.items = {ParsedItem{.key = "old", .title = "Old", .published_at = days_before(8)},
                 ParsedItem{.key = "recent", .title = "Recent", .published_at = days_before(6)},
                 ParsedItem{.key = "undated", .title = "Undated"}};
  store(first);
  ParsedFeed later = first;
  // This post is as old as the first one, but it arrives with a later fetch, so it must stay
  // unread: to the reader it is new.
  later.items.push_back(ParsedItem{.key = "old-later", .title = "Old later", .published_at = days_before(8)});
  store(later, values::format_timestamp(kFetch + 1h));
  const auto read_at = [&](std::string_view key) {
    return *db::query_value<std::optional<std::string>>(cache, "SELECT read_at FROM feed_items WHERE key = ?1", key);
  };
  // The mark carries the time of the fetch that stored the post, not the post's own date.
  EXPECT_EQ(read_at("old"), kFetchText);
  EXPECT_EQ(read_at("recent"), std::nullopt);
  EXPECT_EQ(read_at("undated"), std::nullopt);
  EXPECT_EQ(read_at("old-later"), std::nullopt);
}

TEST_F(FeedStore, ALaterDocumentUpdatesAPostButKeepsItsDatesMarksAndBookmark) {
  ParsedFeed feed = feed_of(1);
  const auto first = store(feed);
  ASSERT_EQ(first.size(), 1u);
  // Plain markers that no fetch would write, so finding them afterwards shows that the update left
  // both columns alone.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_items SET read_at = 'R', bookmark_uid = 'B'"));
  feed.items[0].title = "Retitled";
  // The later document lacks the date and the feed title. Missing values must not wipe the stored
  // ones, whereas the new post title must replace the old.
  feed.items[0].published_at.reset();
  feed.title.reset();
  EXPECT_TRUE(store(feed, values::format_timestamp(kFetch + 2h)).empty());
  using Post = std::tuple<std::int64_t, std::string, std::string, std::string, std::string, std::string>;
  const auto row =
      db::query_row(cache, "SELECT id, title, published_at, fetched_at, read_at, bookmark_uid FROM feed_items",
                    [](const db::Row& row) -> std::expected<Post, db::DbError> {
                      return Post{*row.get<std::int64_t>(0), *row.get<std::string>(1), *row.get<std::string>(2),
                                  *row.get<std::string>(3),  *row.get<std::string>(4), *row.get<std::string>(5)};
                    });
  ASSERT_TRUE(row);
  // The same id shows that the row was updated in place and not deleted and inserted again.
  // fetched_at stays at the first fetch, so storing a post again does not make it younger for the
  // sweep.
  EXPECT_EQ(*row,
            std::tuple(first[0], std::string("Retitled"), kFetchText, kFetchText, std::string("R"), std::string("B")));
  EXPECT_EQ(*feed_title_in_cache(cache, "feed-1"), std::optional<std::string>("The Feed"));
}

TEST_F(FeedStore, SeededTitlesGiveWayToFetchedOnesButNeverReplaceThem) {
  ASSERT_TRUE(set_feed_title_if_missing(cache, {{"seeded", "From the import"}, {"fetched", "From the import"}}));
  store(feed_of(1, "Fetched title"), kFetchText, "fetched");
  // This second import changes neither title: one was fetched, the other was already seeded, and
  // only a missing title is filled in.
  ASSERT_TRUE(set_feed_title_if_missing(cache, {{"fetched", "Second import"}, {"seeded", "Second import"}}));
  EXPECT_EQ(*feed_title_in_cache(cache, "seeded"), std::optional<std::string>("From the import"));
  EXPECT_EQ(*feed_title_in_cache(cache, "fetched"), std::optional<std::string>("Fetched title"));
  EXPECT_EQ(*feed_title_in_cache(cache, "unknown"), std::optional<std::string>());
  EXPECT_EQ(*feeds_not_fetched_yet(cache, {}), false);
  // "seeded" had no document stored, only a title, and still does not count as waiting for its
  // first fetch. One feed unknown to the cache is enough for true, and an empty list gives false.
  EXPECT_EQ(*feeds_not_fetched_yet(cache, {"seeded", "fetched"}), false);
  EXPECT_EQ(*feeds_not_fetched_yet(cache, {"fetched", "unknown"}), true);
}

TEST_F(FeedStore, TheSweepDropsOldPostsAndThoseBeyondFiveHundredAndRemembersThem) {
  // Feed 1: one post first stored 31 days ago, one 29 days ago.
  ParsedFeed aged = feed_of(0);
  // Neither post has a date, so the sweep can only go by the time each was first stored: 31 days
  // is too old, 29 is not.
  aged.items = {ParsedItem{.key = "aged", .title = "Aged"}};
  store(aged, days_before(31));
  aged.items = {ParsedItem{.key = "young", .title = "Young"}};
  store(aged, days_before(29));
  // Feed 2: 520 posts, stored a day ago.
  ParsedFeed many = feed_of(0);
  for (int n = 0; n < 520; ++n)
    many.items.push_back(ParsedItem{.key = fmt::format("m{:03}", n),
                                    .published_at = values::format_timestamp(kFetch - std::chrono::minutes{n})});
  // One post is stored first so that the 520 arrive with a later fetch; as a first fetch only the
  // twenty newest would be kept.
  store(feed_of(1), days_before(1), "feed-2");
  store(many, days_before(1), "feed-2");
  store(feed_of(3), kFetchText, "unfollowed");

  const auto swept = sweep_feed_cache(cache, {"feed-1", "feed-2"}, kFetch);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(swept->old_posts, 1);
  // 521 posts less the 500 kept are 21, which are m499 to m519.
  EXPECT_EQ(swept->excess_posts, 21); // 521 posts of feed-2 (post-0 and m000…m519)
  // The feed that is no longer followed loses its three posts and its one row in feed_state.
  EXPECT_EQ(swept->forgotten_rows, 3 + 1);
  EXPECT_EQ(count("SELECT count(*) FROM feed_items WHERE feed_uid = 'feed-2'"), 500);
  // The oldest by sort time went: m499…m519; post-0 and m000 tie as the newest.
  EXPECT_EQ(count("SELECT count(*) FROM feed_items WHERE key BETWEEN 'm499' AND 'm519'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM feed_items WHERE key IN ('post-0', 'm000', 'm498')"), 3);
  EXPECT_EQ(keys("feed_items WHERE feed_uid = 'feed-1'"), std::vector<std::string>{"young"});
  // The aged post and the 21 excess posts are remembered, 22 keys in all. Without this the next
  // fetch would bring them back, as long as the feed still lists them.
  EXPECT_EQ(count("SELECT count(*) FROM feed_seen WHERE key = 'aged' OR key BETWEEN 'm499' AND 'm519'"), 22);
  EXPECT_EQ(*db::query_value<std::string>(cache, "SELECT DISTINCT until FROM feed_seen WHERE key = 'aged'"),
            values::format_timestamp(kFetch + std::chrono::days{90}));
  EXPECT_EQ(count("SELECT count(*) FROM feed_state WHERE feed_uid = 'unfollowed'"), 0);

  // A remembered key is not stored again, until a sweep after its time has forgotten it.
  aged.items = {ParsedItem{.key = "aged", .title = "Aged"}};
  EXPECT_TRUE(store(aged, kFetchText).empty());
  // The key was remembered until day 90, so a sweep on day 91 drops it, and the same post then
  // counts as new.
  ASSERT_TRUE(sweep_feed_cache(cache, {"feed-1", "feed-2"}, kFetch + std::chrono::days{91}));
  EXPECT_EQ(count("SELECT count(*) FROM feed_seen WHERE key = 'aged'"), 0);
  EXPECT_EQ(store(aged, values::format_timestamp(kFetch + std::chrono::days{91})).size(), 1u);
}

TEST_F(FeedStore, TheSweepOfNoFollowedFeedEmptiesTheCacheAndGivesTheSpaceBack) {
  ParsedFeed big = feed_of(0);
  // Bodies of 4,000 characters take up whole database pages, so that deleting the posts leaves
  // free pages to give back.
  for (int n = 0; n < 400; ++n)
    big.items.push_back(ParsedItem{.key = fmt::format("k{}", n), .content_html = std::string(4000, 'x')});
  store(big);
  // With the feed still followed, this sweep comes first, so what the next one removes is owed to
  // the empty list alone.
  ASSERT_TRUE(sweep_feed_cache(cache, {"feed-1"}, kFetch));
  const auto swept = sweep_feed_cache(cache, {}, kFetch);
  ASSERT_TRUE(swept);
  EXPECT_TRUE(swept->vacuumed);
  for (const char* table : {"feed_items", "feed_seen", "feed_state"})
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  // No free page is left in the file, which shows that the vacuum really ran and did not merely
  // report so.
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);
  const auto again = sweep_feed_cache(cache, {}, kFetch);
  ASSERT_TRUE(again);
  // A sweep that finds nothing must equal the default counts, which also means that it did not
  // vacuum again.
  EXPECT_EQ(*again, SweepCounts{});
}

// Gone, offline and blocked are told from last_error at once, however long the feed has failed.
// Other errors, such as timeout or parse, count only from 7 full days of failing and with a
// failure count above 0; until then the feed shows as healthy, or as moved when it has a new
// address.
TEST(FeedHealthOf, EachFailureKind) {
  const values::UtcTime now = kFetch;
  // Wrapped in an optional to fit the facts; the expected health takes the text out again with a
  // star. For a blocked feed that text is failing_since, then fetched_at, and an empty text if
  // neither is there.
  const auto since = [&](int days) { return std::optional<std::string>(days_before(days)); };
  const struct {
    std::string name;
    FeedStateFacts facts;
    FeedHealth health;
  } cases[] = {
      {"never failed", {}, HealthOk{}},
      {"gone", {.last_error = "gone", .failures = 1}, HealthGone{}},
      {"status 410", {.last_error = "status:410", .failures = 1}, HealthGone{}},
      {"offline", {.last_error = "offline", .failures = 2, .failing_since = since(30)}, HealthOffline{}},
      {"blocked at once",
       {.last_error = "blocked", .failures = 1, .failing_since = since(0)},
       HealthFailing{.since = *since(0), .reason = "blocked"}},
      {"blocked, since the fetch",
       {.last_error = "blocked", .fetched_at = since(1)},
       HealthFailing{.since = *since(1), .reason = "blocked"}},
      {"blocked, no time", {.last_error = "blocked"}, HealthFailing{.since = "", .reason = "blocked"}},
      {"timeout for 6 days", {.last_error = "timeout", .failures = 3, .failing_since = since(6)}, HealthOk{}},
      {"timeout for 6 days, moved",
       {.last_error = "timeout", .moved_to = "https://new.example/", .failures = 3, .failing_since = since(6)},
       HealthMoved{.to = "https://new.example/"}},
      {"timeout for 7 days",
       {.last_error = "timeout", .failures = 3, .failing_since = since(7)},
       HealthFailing{.since = *since(7), .reason = "timeout"}},
      {"parse for 8 days",
       {.last_error = "parse", .failures = 9, .failing_since = since(8)},
       HealthFailing{.since = *since(8), .reason = "parse"}},
      {"no failures counted", {.last_error = "timeout", .failures = 0, .failing_since = since(8)}, HealthOk{}},
      {"unreadable since", {.last_error = "timeout", .failures = 4, .failing_since = "soon"}, HealthOk{}},
      {"moved", {.moved_to = "https://new.example/"}, HealthMoved{.to = "https://new.example/"}},
  };
  for (const auto& each : cases)
    EXPECT_EQ(feed_health(each.facts, now), each.health) << each.name;
}

TEST_F(FeedStore, SummariesCountPostsAndShowHealth) {
  store(feed_of(3), kFetchText, "feed-1");
  // Post 0 becomes the read one, so three posts leave two unread, while newest_at still comes from
  // it: read posts count for the newest date.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_items SET read_at = 'R' WHERE key = 'post-0'"));
  ASSERT_TRUE(
      db::execute(cache, "UPDATE feed_state SET fetched_at = ?1, last_error = 'status:410', failures = 1", kFetchText));
  // The summaries are filled in place, found by uid, so uid must be set before the call.
  std::vector<FeedSummary> feeds{FeedSummary{.uid = "feed-1", .url = "https://a.example/"},
                                 FeedSummary{.uid = "unknown", .url = "https://b.example/"}};
  ASSERT_TRUE(feed_summaries(cache, feeds, kFetch));
  EXPECT_EQ(feeds[0].feed_title, "The Feed");
  EXPECT_EQ(feeds[0].total, 3u);
  EXPECT_EQ(feeds[0].unread, 2u);
  EXPECT_EQ(feeds[0].newest_at, kFetchText);
  EXPECT_EQ(feeds[0].fetched_at, kFetchText);
  EXPECT_EQ(feeds[0].health, FeedHealth(HealthGone{}));
  // A feed the cache knows nothing about keeps its summary just as it was passed in, with the
  // default health and counts.
  EXPECT_EQ(feeds[1], (FeedSummary{.uid = "unknown", .url = "https://b.example/"}));
}

TEST_F(FeedStore, ForgettingAFeedDropsItsRowsOnly) {
  // Thirty posts on a first fetch leave twenty rows in feed_items and ten in feed_seen, so both
  // tables have something to forget.
  store(feed_of(30), kFetchText, "feed-1");
  store(feed_of(2), kFetchText, "feed-2");
  // The connection moves into the holder, so from here on the fixture's cache and its helpers must
  // not be used; the checks go through the holder's lock.
  FeedCache holder(dir / "feeds.db", std::move(cache));
  forget_feed_posts(&holder, "feed-1");
  // Without a cache the call does nothing, so both posts of feed-2 and its state row are still
  // there below.
  forget_feed_posts(nullptr, "feed-2");
  auto connection = holder.connection.lock();
  ASSERT_TRUE(connection);
  EXPECT_EQ(*db::query_value<std::int64_t>(**connection, "SELECT count(*) FROM feed_items"), 2);
  EXPECT_EQ(*db::query_value<std::int64_t>(**connection, "SELECT count(*) FROM feed_seen"), 0);
  EXPECT_EQ(*db::query_value<std::int64_t>(**connection, "SELECT count(*) FROM feed_state"), 1);
}

TEST_F(FeedStore, PicturesInUseAndTheScheduleOfHealthyFeeds) {
  ParsedFeed feed = feed_of(2);
  feed.icon_url = "https://a.example/icon.png";
  feed.items[0].thumbnail_url = "https://a.example/one.jpg";
  // The same address as the feed's icon: it must be listed once, although two places use it.
  feed.items[1].thumbnail_url = "https://a.example/icon.png";
  store(feed, kFetchText, "healthy");
  store(feed_of(1), kFetchText, "failing");
  ASSERT_TRUE(
      db::execute(cache, "UPDATE feed_state SET ttl_minutes = 30, max_age_secs = 600 WHERE feed_uid = 'healthy'"));
  // A failing feed is to be missing from the schedules below, while its posts still count for the
  // pictures.
  ASSERT_TRUE(
      db::execute(cache, "UPDATE feed_state SET failures = 2, last_error = 'timeout' WHERE feed_uid = 'failing'"));
  auto pictures = *feed_pictures_in_use(cache);
  // Sorted here so that the comparison does not depend on the order the query gives.
  std::ranges::sort(pictures);
  EXPECT_EQ(pictures, (std::vector<std::string>{"https://a.example/icon.png", "https://a.example/one.jpg"}));

  ASSERT_TRUE(set_next_fetch_at(cache, "healthy", "2026-03-10T13:00:00.000Z"));
  EXPECT_EQ(*healthy_feed_schedules(cache), (std::vector<FeedSchedule>{{.feed_uid = "healthy",
                                                                        .next_fetch_at = "2026-03-10T13:00:00.000Z",
                                                                        .ttl_minutes = 30u,
                                                                        .max_age_secs = 600}}));
}

TEST(StartFeedCache, SweepsForTheFollowedFeedsAndKeepsTheFirstCacheInstalled) {
  testing::TempDir dir;
  auto library_connection = testing::open_fresh_library(dir / "library.db");
  const FeedSummary followed =
      *insert_feed(library_connection, "https://example.com/feed", std::nullopt, FeedDestination::feeds);
  {
    // The block closes this connection before start_feed_cache opens the same file.
    auto cache = *open_feed_cache(dir.path());
    // The start-up sweep runs at the real time: posts fetched now stay.
    ASSERT_TRUE(store_fetched_feed(cache.connection, followed.uid, feed_of(2), values::now_timestamp()));
    ASSERT_TRUE(store_fetched_feed(cache.connection, "unfollowed", feed_of(2), values::now_timestamp()));
  }
  const auto library =
      library_db::DbState::make(std::move(library_connection), std::make_shared<offline::LibraryEffects>(),
                                tessalytack::testing::test_runtime().make_serial());
  FeedCacheSlot slot;
  // The followed feeds come from the library, and the sweep at start drops the posts of the other
  // feed, whose uid the library does not know.
  start_feed_cache(slot, library, dir.path(), std::chrono::system_clock::now());
  const auto first = slot.current();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, dir / "feeds.db");
  {
    // The lock is held only inside this block, so it is free again before the second start.
    auto connection = first->connection.lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(*db::query_rows(**connection, "SELECT DISTINCT feed_uid FROM feed_items", db::column<std::string>(0)),
              std::vector<std::string>{followed.uid});
  }
  // Opening the library again: even a file that would now fail its checks is left alone.
  {
    // A second connection changes the file behind the installed cache, so a start that opened and
    // checked it again would set it aside as damaged.
    auto other = *db::Connection::open(dir / "feeds.db", db::OpenMode::ReadWrite);
    ASSERT_TRUE(other.execute_batch("PRAGMA user_version = 9"));
  }
  start_feed_cache(slot, library, dir.path(), std::chrono::system_clock::now());
  // The very same cache object is still installed, not an equal one opened anew.
  EXPECT_EQ(slot.current(), first);
  EXPECT_FALSE(std::filesystem::exists(dir / "feeds.damaged.db"));
}

TEST(StartFeedCache, KeepsTheCacheInMemoryWhenNoFileCanBeMade) {
  testing::TempDir dir;
  FeedCacheSlot slot;
  ::testing::internal::CaptureStderr();
  // There is no library here, and the parents of the folder are missing as well, so no file can be
  // opened. Output to stderr is captured around this one call.
  start_feed_cache(slot, nullptr, dir / "no" / "such" / "folder", std::chrono::system_clock::now());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Only the start and the end of the message are fixed; the reason between the brackets comes
  // from the failure and may differ.
  EXPECT_NE(said.find("The feed cache cannot be made ("), std::string::npos) << said;
  EXPECT_TRUE(said.ends_with("); keeping it in memory for this run\n")) << said;
  const auto cache = slot.current();
  ASSERT_TRUE(cache);
  auto connection = cache->connection.lock();
  ASSERT_TRUE(connection);
  // The cache in memory must have the full tables, so storing a feed works as it does with a file.
  ASSERT_TRUE(store_fetched_feed(**connection, "f", feed_of(3), kFetchText));
  EXPECT_EQ(*db::query_value<std::int64_t>(**connection, "SELECT count(*) FROM feed_items"), 3);
  // The failed attempt must not leave the missing folders behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

} // namespace
} // namespace tessalytack::feeds
