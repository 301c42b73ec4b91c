// The post search on a real cache: the answers through the search index are those of folding and
// matching every post (checked against a plain fold-and-find over all posts, over mixed scripts,
// case, short words, query syntax, NUL and ties, page by page), and the index stays exactly the
// folded titles and excerpts through every write of the posts.
#include "feeds/feed_items.hpp"

#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_save.hpp"
#include "feeds/feed_store.hpp"
#include "values/fold.hpp"
#include "values/timestamp.hpp"

#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <tuple>

namespace tessalytack::feeds {
namespace {

using namespace std::chrono_literals;
using IndexRow = std::tuple<std::int64_t, std::optional<std::string>, std::optional<std::string>>;

// Title and excerpt stay optional, so a NULL in the index must match a NULL in the posts and does
// not pass for an empty text.
std::vector<IndexRow> index_rows(db::Connection& cache, std::string_view sql) {
  return *db::query_rows(cache, sql, [](const db::Row& row) -> std::expected<IndexRow, db::DbError> {
    return IndexRow{*row.get<std::int64_t>(0), *row.get<std::optional<std::string>>(1),
                    *row.get<std::optional<std::string>>(2)};
  });
}

// The index holds one row per post, with the folded title and excerpt of that post, and is sound.
void expect_index_exact(db::Connection& cache, std::string_view after) {
  // This is the full-text table's command form, an insert into the column named like the table; it
  // checks the index structure and adds no row. Whether the texts are the right ones is left to
  // the row comparison below.
  const auto checked =
      db::execute(cache, "INSERT INTO feed_items_search (feed_items_search) VALUES ('integrity-check')");
  // The streamed message is evaluated only when the expectation fails; error() on a result that
  // holds a value would be undefined.
  EXPECT_TRUE(checked) << after << ": " << checked.error().message;
  // zq_feed_fold is not built into SQLite, so this needs a connection that has it registered, like
  // the fixture's. Both sides are ordered by id, so a missing, extra or stale row shows as a
  // difference.
  EXPECT_EQ(index_rows(cache, "SELECT rowid, title, excerpt FROM feed_items_search ORDER BY rowid"),
            index_rows(cache, "SELECT id, zq_feed_fold(title), zq_feed_fold(excerpt) FROM feed_items ORDER BY id"))
      << after;
}

struct Post {
  std::int64_t id;
  std::string feed_uid;
  std::optional<std::string> title;
  std::optional<std::string> excerpt;
  // SetUp writes this one text to both published_at and fetched_at, so it decides the order. Keep
  // the fixed-width form, because expected_ids compares these times as text.
  std::string sort_time;
  bool read;
};

// Mixed scripts and cases, accents, a two-character dotted capital I, final sigma, ё, CJK and
// emoji, Roman numerals, query syntax in the text, a NUL, and several posts on one sort time.
const std::vector<Post> kPosts = {
    {1, "f1", "Un été chaud", "Les cafés de Paris", "2026-05-01T10:00:00.000Z", false},
    {2, "f1", "ÉTÉ INDIEN", std::nullopt, "2026-05-02T10:00:00.000Z", true},
    {3, "f2", "Ёлка и ёж", "Новый год в Москве", "2026-05-03T10:00:00.000Z", false},
    {4, "f2", "Οδός", "ΟΔΟΣ ΠΑΝΕΠΙΣΤΗΜΙΟΥ", "2026-05-03T10:00:00.000Z", true},
    {5, "f1", "İstanbul notes", "Istanbul again", "2026-05-03T10:00:00.000Z", false},
    {6, "f2", "東京の天気", "晴れ 😀😀😀", "2026-05-03T10:00:00.000Z", true},
    {7, "f1", "Coffee ☕☕☕ time", "gardens and CAFÉS", "2026-05-04T10:00:00.000Z", false},
    {8, "f2", "He said \"hi\" AND left", "title: NOT * ^ (x) -y", "2026-05-04T10:00:00.000Z", false},
    {9, "f1", std::string("zero\0ghost", 10), "plain", "2026-05-05T10:00:00.000Z", true},
    {10, "f2", "Caffè latte", "Chapter Ⅻ, ΣΟΦΊΑ", "2026-05-05T10:00:00.000Z", false},
    {11, "f1", std::nullopt, std::nullopt, "2026-05-05T10:00:00.000Z", false},
    {12, "f2", "Gardens of the north", "Cafés open late", "2026-05-05T10:00:00.000Z", false},
    {13, "f1", "Public gardens", "de", "2026-05-06T10:00:00.000Z", true},
};

// The search as the match alone decides it: every word folded and found in the folded title or
// excerpt, over every post; newest first, the higher id first on one time.
std::vector<std::int64_t> expected_ids(const std::vector<std::string>& words, const FeedItemQuery& query) {
  // Pointers into kPosts, which is constant and outlives the call; only the ids are copied out at
  // the end.
  std::vector<const Post*> kept;
  for (const Post& post : kPosts) {
    if (query.feed_uid && post.feed_uid != *query.feed_uid)
      continue;
    // A read post named in keep passes the unread filter all the same. Without unread_only, keep
    // has no effect here.
    const bool kept_read = query.keep && std::ranges::find(*query.keep, post.id) != query.keep->end();
    if (query.unread_only && post.read && !kept_read)
      continue;
    // Each word may be found in either text, so the words of one search can be spread over both:
    // for gardens and cafés, post 12 has the first in its title and the second in its excerpt.
    // Without words all_of is true and every post stays, which is what a blank search must give.
    const bool all = std::ranges::all_of(words, [&](const std::string& word) {
      const std::string needle = values::folded(word);
      // A plain substring match, so "la" finds "latte". A missing text matches nothing, which
      // leaves post 11 out of every search that has a word.
      return (post.title && values::folded(*post.title).contains(needle)) ||
             (post.excerpt && values::folded(*post.excerpt).contains(needle));
    });
    if (all)
      kept.push_back(&post);
  }
  // The greater-than on time and then id gives newest first. Posts 3 to 6 share one time and come
  // out as 6, 5, 4, 3.
  std::ranges::sort(
      kept, [](const Post* a, const Post* b) { return std::tie(a->sort_time, a->id) > std::tie(b->sort_time, b->id); });
  std::vector<std::int64_t> ids;
  for (const Post* post : kept)
    ids.push_back(post->id);
  return ids;
}

class FeedSearch : public ::testing::Test {
protected:
  testing::TempDir dir;
  db::Connection cache = std::move(open_feed_cache(dir.path())->connection);

  void SetUp() override {
    for (const Post& post : kPosts) {
      // The ids are set explicitly so that answers can be compared with those from kPosts. An
      // ASSERT that fails here in SetUp keeps the test body from running.
      ASSERT_TRUE(db::execute(cache,
                              "INSERT INTO feed_items (id, feed_uid, key, title, excerpt, published_at, fetched_at, "
                              "read_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
                              post.id, post.feed_uid, fmt::format("k{}", post.id), post.title, post.excerpt,
                              post.sort_time, post.read ? std::optional<std::string>("R") : std::nullopt));
    }
  }

  // The pages of `size` posts, following the cursors, at most `most` of them.
  std::vector<std::int64_t> walk(FeedItemQuery query, std::uint32_t size, int most = 100) {
    // The query is taken by value, so the limit and cursor set here do not reach the caller's
    // query.
    query.limit = size;
    std::vector<std::int64_t> ids;
    // The bound ends the walk even if a cursor kept leading on; a walk cut short by it returns
    // just the first pages, which the test with 20,001 posts uses.
    for (int pages = 0; pages < most; ++pages) {
      const auto page = query_feed_items(cache, query);
      EXPECT_TRUE(page) << page.error().message;
      // EXPECT_TRUE only reports, so the loop must be left before the failed page is read.
      if (!page)
        break;
      for (const ListedPost& post : page->rows)
        ids.push_back(post.item.id);
      if (!page->next)
        break;
      query.after = page->next;
    }
    return ids;
  }
};

TEST_F(FeedSearch, AnswersWhatMatchingEveryPostAnswersPageByPage) {
  expect_index_exact(cache, "the posts written");
  // The words have one, two, three and more characters, and some hold quotes, operators or a NUL,
  // which must count as plain text. The expected ids come from values::folded as well, so "ete"
  // and "été" test that both ways agree, not what folding does to accents.
  const std::vector<std::vector<std::string>> searches = {
      {"été"},
      {"ÉTÉ"},
      {"ete"},
      {"cafés", "PARIS"},
      {"cafés"},
      {"ЁЛКА"},
      {"елка"},
      {"οδος"},
      {"ΟΔΌΣ"},
      {"İSTANBUL"},
      {"istanbul"},
      {"東京"},
      {"東京の"},
      {"😀😀😀"},
      {"☕☕"},
      {"☕☕☕"},
      {"é"},
      {"de"},
      {"de", "cafés"},
      {"\"hi\""},
      {"AND"},
      {"NOT"},
      {"*"},
      {"title:"},
      {"(x)"},
      {"-y"},
      {"ghost"},
      {std::string("o\0g", 3)},
      {"latte"},
      {"ⅻ"},
      {"chapter", "ⅻ,"},
      {"σοφία"},
      {"gardens"},
      {"gardens", "cafés"},
      {"zzzz"},
      {"CAFÉS", "la", "open"},
  };
  // Posts 4 and 13 are both read, so the filter with keep must bring them back while the read
  // posts 2, 6 and 9 stay out.
  const std::vector<FeedItemQuery> filters = {
      {},
      {.unread_only = true},
      {.unread_only = true, .keep = std::vector<std::int64_t>{4, 13}},
      {.feed_uid = "f2"},
      {.feed_uid = "f1", .unread_only = true},
  };
  for (const auto& words : searches) {
    std::string search;
    // Each word gets two blanks in front, so leading and doubled blanks are covered too. Appending
    // a std::string keeps the NUL inside a word.
    for (const std::string& word : words)
      search += "  " + word;
    for (const FeedItemQuery& filter : filters) {
      FeedItemQuery query = filter;
      query.search = search;
      const auto expected = expected_ids(words, query);
      const std::string what = fmt::format("search [{}], unread_only {}, feed {}", search, filter.unread_only,
                                           filter.feed_uid.value_or("any"));
      EXPECT_EQ(walk(query, 50), expected) << what;
      // Pages of 2 cut through posts of equal time: unfiltered they run 13, 12, then 11, 10, then
      // 9, 8, while 12 to 9 share one time. A cursor holding the time alone would skip or repeat
      // posts there.
      EXPECT_EQ(walk(query, 2), expected) << what << ", pages of 2";
    }
  }
  // A search of blanks narrows nothing.
  EXPECT_EQ(walk({.search = " \t "}, 3), expected_ids({}, {}));
}

TEST_F(FeedSearch, WordsThatVeryManyPostsHoldAnswerTheSameWithoutTheIndex) {
  // The posts from SetUp must go first, since the insert below uses the ids from 1 up again.
  ASSERT_TRUE(db::execute(cache, "DELETE FROM feed_items"));
  // 20,001 posts hold "common", one in a thousand also "rare"; many share a sort time.
  ASSERT_TRUE(db::execute(cache, "WITH RECURSIVE n(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM n WHERE n < 20001)\n"
                                 "INSERT INTO feed_items (id, feed_uid, key, title, published_at, fetched_at)\n"
                                 "SELECT n, 'f' || (n % 3), 'k' || n, 'Common ' || iif(n % 1000 = 0, 'Rare ', '') || n,"
                                 " printf('2026-01-01T00:%02d:00.000Z', n % 60), 't' FROM n"));
  // The expectation is plain SQL without index or folding; lower() is enough because these titles
  // are ASCII. The limit of 120 equals the three pages of 40 that walk reads. About 333 posts
  // share each second, so for "common" the whole 120 lie in one tie and the id alone orders them.
  const auto expected = [&](const std::vector<std::string>& words, std::string_view more = "") {
    std::string where = "1";
    for (const std::string& word : words)
      where += fmt::format(" AND instr(lower(title), '{}')", word);
    return *db::query_rows(cache,
                           fmt::format("SELECT id FROM feed_items WHERE {}{} ORDER BY "
                                       "COALESCE(published_at, fetched_at) DESC, id DESC LIMIT 120",
                                       where, more),
                           db::column<std::int64_t>(0));
  };
  // Past 20,000 candidates the match alone runs; at 20,000 the index picks them.
  for (const std::int64_t beyond : {20001, 20000}) {
    // The first round deletes nothing, the second removes only post 20001, which puts the
    // candidates for "common" exactly at the limit.
    ASSERT_TRUE(db::execute(cache, "DELETE FROM feed_items WHERE id > ?1", beyond));
    // "rare" comes before "common" here but after it in the titles, so the words must match in any
    // order.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"common"}, {"rare", "common"}, {"common", "1"}}) {
      std::string search;
      for (const std::string& word : words)
        search += word + " ";
      EXPECT_EQ(walk({.search = search}, 40, 3), expected(words)) << search << beyond;
      EXPECT_EQ(walk({.feed_uid = "f1", .search = search}, 40, 3), expected(words, " AND feed_uid = 'f1'"))
          << search << beyond;
    }
  }
}

TEST_F(FeedSearch, TheIndexStaysExactThroughEveryWriteOfAPost) {
  const values::UtcTime time = std::chrono::sys_days{std::chrono::year{2026} / 6 / 1};
  const std::string now = values::format_timestamp(time);
  ParsedFeed feed{.title = "Fetched"};
  for (int n = 0; n < 3; ++n)
    feed.items.push_back(ParsedItem{.key = fmt::format("p{}", n),
                                    .title = fmt::format("Fetched Post {}", n),
                                    .excerpt = "Winter GARDENS",
                                    .published_at = now});
  ASSERT_TRUE(store_fetched_feed(cache, "f3", feed, now));
  expect_index_exact(cache, "storing new posts");

  feed.items[0].title = "Retitled Orchard";
  feed.items[1].excerpt = "Summer meadow";
  ASSERT_TRUE(store_fetched_feed(cache, "f3", feed, now));
  expect_index_exact(cache, "storing changed posts");
  EXPECT_EQ(walk({.search = "orchard"}, 10).size(), 1u);
  // The old title of p0 must be gone from the index, and no other post holds all three words: p1
  // and p2 have no 0 in their texts.
  EXPECT_EQ(walk({.search = "fetched post 0"}, 10).size(), 0u);
  // p0 kept its excerpt and p2 is unchanged; p1 now says "Summer meadow", so two remain.
  EXPECT_EQ(walk({.feed_uid = "f3", .search = "winter gardens"}, 10).size(), 2u);

  ASSERT_TRUE(store_fetched_feed(cache, "f3", feed, now));
  expect_index_exact(cache, "storing the same posts again");

  // These writes touch neither title nor excerpt, and the index rows must come through them
  // unchanged.
  ASSERT_TRUE(set_feed_items_read_rows(cache, {1, 2, 3}, true, now));
  ASSERT_TRUE(mark_feed_read_rows(cache, std::nullopt, std::nullopt, now));
  ASSERT_TRUE(mark_post_saved(cache, 5, "bookmark-uid", now));
  expect_index_exact(cache, "read marks and saving");

  // Index rows carry the post's id as their rowid, so a changed id has to move the index row with
  // it.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_items SET id = 100 WHERE id = 1"));
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_items SET title = NULL, excerpt = 'Été' WHERE id = 2"));
  expect_index_exact(cache, "a new id, a title taken away");

  ASSERT_TRUE(delete_feed_rows(cache, "f2"));
  expect_index_exact(cache, "forgetting a feed");

  // A post first stored long ago, and more posts than a feed keeps.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_items SET fetched_at = '2026-01-01T00:00:00.000Z' WHERE id = 100"));
  // 510 posts are ten more than the 500 a feed may keep, so the sweep has both an old post and
  // excess posts to delete from the index.
  for (int n = 0; n < 510; ++n)
    ASSERT_TRUE(db::execute(cache,
                            "INSERT INTO feed_items (feed_uid, key, title, fetched_at) VALUES ('f4', ?1, ?2, ?3)",
                            fmt::format("m{}", n), fmt::format("Many {}", n), now));
  const auto swept = sweep_feed_cache(cache, {"f1", "f3", "f4"}, time);
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_GT(swept->old_posts, 0);
  EXPECT_GT(swept->excess_posts, 0);
  expect_index_exact(cache, "the sweep");

  ASSERT_TRUE(empty_feed_cache(cache));
  expect_index_exact(cache, "emptying the cache");
  EXPECT_EQ(*db::query_value<std::int64_t>(cache, "SELECT count(*) FROM feed_items_search"), 0);
}

} // namespace
} // namespace tessalytack::feeds
