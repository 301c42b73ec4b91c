// Listing, filtering, searching and paging bookmarks on real library files.
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/search/bookmark_filter.hpp"
#include "library/search/bookmark_page.hpp"
#include "library/search/search_counts.hpp"
#include "library/search/search_index.hpp"

#include "library_db/library_functions.hpp"

#include "store_library.hpp"
#include "support/must.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

// Queries are written with designated initializers; the fields left out keep their defaults, which
// is the point of writing them so.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessalytack::library {
namespace {

using records::BookmarkQuery;
using records::BookmarkSort;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::vector<std::int64_t> ids_of(const records::Page& page) {
  std::vector<std::int64_t> ids;
  for (const auto& bookmark : page.items)
    ids.push_back(bookmark.id);
  return ids;
}

class BookmarkPage : public testing::StoreLibrary {
protected:
  records::Page page(const BookmarkQuery& query) {
    auto answered = bookmark_page(db(), query);
    EXPECT_TRUE(answered) << answered.error().message;
    return answered ? *answered : records::Page{};
  }
  std::vector<std::int64_t> ids(const BookmarkQuery& query) { return MUST(bookmark_page_ids(db(), query)); }
  std::vector<std::int64_t> found(const std::string& search) {
    return ids(BookmarkQuery{.search = search, .sort = BookmarkSort::oldest});
  }

  // Follows the cursors to the end, failing on a page that repeats or a loop.
  std::vector<std::int64_t> all_pages(BookmarkQuery query) {
    std::vector<std::int64_t> seen;
    for (int pages = 0; pages < 10000; ++pages) {
      const records::Page current = page(query);
      EXPECT_EQ(current.total.has_value(), !query.after);
      const auto got = ids_of(current);
      seen.insert(seen.end(), got.begin(), got.end());
      if (!current.next)
        return seen;
      query.after = current.next;
    }
    ADD_FAILURE() << "the cursors never ended";
    return seen;
  }

  // Pages the query to its end and counts it: both must agree with the full-text clause itself.
  // Answers the number of rows.
  std::size_t expect_like_full_text(const BookmarkQuery& query) {
    const auto expected = ids(query);
    EXPECT_EQ(all_pages(query), expected);
    EXPECT_EQ(page(query).total, static_cast<std::int64_t>(expected.size()));
    return expected.size();
  }
};

// 2,000 bookmarks with many equal creation times, keys missing on some rows (as after an
// interrupted key rebuild), equal titles and sites, and rows in the trash and on the reading list.
class PagingFixture : public BookmarkPage {
protected:
  void SetUp() override {
    run("BEGIN");
    for (int i = 0; i < 2000; ++i) {
      const std::string created = fmt::format("2024-03-{:02}T10:00:00.000Z", 1 + i % 7);
      add_row(fmt::format("https://s{}.example/{}", i % 13, i), fmt::format("Title {}", i % 40), created,
              fmt::format("s{}.example", i % 13));
    }
    run("UPDATE bookmarks SET title_key = NULL WHERE id % 9 = 0;"
        "UPDATE bookmarks SET site_key = NULL WHERE id % 11 = 0;"
        "UPDATE bookmarks SET deleted_at = '2024-04-0' || (id % 3) || 'T00:00:00.000Z' WHERE id % 5 = 0;"
        "UPDATE bookmarks SET reading_at = created_at WHERE id % 4 = 1;"
        "UPDATE bookmarks SET read_at = '2024-05-01T00:00:00.000Z' WHERE id % 8 = 1;"
        "UPDATE bookmarks SET is_favorite = 1 WHERE id % 6 = 0;"
        // With the language stored, listing trusts the keys as they are instead of rebuilding them.
        "INSERT INTO app_settings (key, value) VALUES ('sort_language', 'en')"
        "  ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
        "COMMIT");
  }
};

TEST_F(PagingFixture, EverySortInEveryViewVisitsEachRowOnce) {
  const struct {
    const char* name;
    BookmarkQuery query;
    const char* rows;
  } views[] = {
      {"library", {}, "deleted_at IS NULL"},
      {"trash", {.only_trash = true}, "deleted_at IS NOT NULL"},
      {"reading", {.only_reading = true}, "deleted_at IS NULL AND reading_at IS NOT NULL"},
      {"trash and reading", {.only_trash = true, .only_reading = true}, "deleted_at IS NOT NULL"},
      {"favourites", {.only_favorites = true}, "deleted_at IS NULL AND is_favorite = 1"},
      {"unread",
       {.only_reading = true, .read = false},
       "deleted_at IS NULL AND reading_at IS NOT NULL AND read_at IS NULL"},
  };
  for (const auto& view : views) {
    const std::int64_t expected = count(fmt::format("SELECT count(*) FROM bookmarks WHERE {}", view.rows));
    for (const BookmarkSort sort :
         {BookmarkSort::newest, BookmarkSort::oldest, BookmarkSort::title, BookmarkSort::site}) {
      BookmarkQuery query = view.query;
      query.sort = sort;
      query.limit = 37;
      const auto paged = all_pages(query);
      const std::set<std::int64_t> distinct(paged.begin(), paged.end());
      SCOPED_TRACE(fmt::format("{} by {}", view.name, static_cast<int>(sort)));
      EXPECT_EQ(distinct.size(), paged.size());
      EXPECT_EQ(static_cast<std::int64_t>(paged.size()), expected);
      EXPECT_EQ(paged, ids(query));
      EXPECT_EQ(page(query).total, expected);
    }
  }
}

// Searches match ahead and then test the matched ids, listed when few, as a set when many, with
// the total of a plain library search taken from the trash. Every form must page and count
// exactly like the full-text clause itself.
TEST_F(PagingFixture, SearchesPageAndCountLikeTheFullTextClause) {
  const struct {
    const char* search;
    std::int64_t at_least;
  } searches[] = {
      {"example", 1500},   // every row: many matches
      {"s1.example", 100}, // one site in thirteen: listed
      {"example 3", 100},  // a short word filtering many matched rows
      {"s12.example/1", 10}, {"nowhere", 0},
  };
  const BookmarkQuery views[] = {{}, {.only_trash = true}, {.only_reading = true}, {.only_favorites = true}};
  for (const auto& [search, at_least] : searches)
    for (const auto& view : views)
      for (const BookmarkSort sort : {BookmarkSort::newest, BookmarkSort::title, BookmarkSort::site}) {
        BookmarkQuery query = view;
        query.search = search;
        query.sort = sort;
        query.limit = 150;
        SCOPED_TRACE(fmt::format("{} in view {} by {}", search, &view - views, static_cast<int>(sort)));
        const std::size_t rows = expect_like_full_text(query);
        if (&view == views) {
          EXPECT_GE(static_cast<std::int64_t>(rows), at_least);
        }
      }

  // The since counts of a search count its matched rows.
  const auto since = page({.search = "example", .since = std::vector<std::string>{"2024-03-05T00:00:00.000Z"}});
  EXPECT_EQ(since.since_counts,
            std::vector<std::int64_t>{count("SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL "
                                            "AND created_at >= '2024-03-05T00:00:00.000Z'")});
}

// The totals of searches with many matches come from the trashed ids that the connection keeps
// between pages. Each step first reads a page, so that the kept ids are those of before the step,
// then changes the trash and compares again.
TEST_F(PagingFixture, SearchTotalsFollowEveryChangeOfTheTrash) {
  const BookmarkQuery library{.search = "example"};
  const BookmarkQuery trash{.search = "example", .only_trash = true};
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    expect_like_full_text(library);
    expect_like_full_text(trash);
  };
  check("before");
  run("UPDATE bookmarks SET deleted_at = '2024-04-09T00:00:00.000Z' WHERE id = 2");
  check("trashed on this connection");
  run("UPDATE bookmarks SET deleted_at = NULL WHERE id IN (5, 10)");
  check("restored on this connection");

  run("BEGIN; UPDATE bookmarks SET deleted_at = '2024-04-09T00:00:00.000Z' WHERE id = 3");
  check("trashed inside a transaction");
  run("ROLLBACK");
  check("rolled back");
  run("BEGIN; DELETE FROM bookmarks WHERE id = 15; COMMIT");
  check("deleted in a committed transaction");

  {
    run("BEGIN");
    auto paused = MUST(pause_indexing(db()));
    run("UPDATE bookmarks SET deleted_at = '2024-04-09T00:00:00.000Z' WHERE id IN (4, 6)");
    ASSERT_TRUE(reindex_skipped(paused));
    run("COMMIT");
  }
  check("trashed during a pause of the index");

  // Another connection's commits move the file's data version, not this connection's count; the
  // same holds for another process.
  db::Connection other = MUST(db::Connection::open(path(), db::OpenMode::ReadWrite));
  ASSERT_TRUE(library_db::register_library_functions(other));
  MUST(db::execute(other, "UPDATE bookmarks SET deleted_at = '2024-04-09T00:00:00.000Z' WHERE id = 7"));
  check("trashed by another connection");

  // The library opened anew: the connection taking over brings its own kept ids, read before a
  // change of the first one.
  EXPECT_EQ(MUST(bookmark_page(other, library)).total, page(library).total);
  run("UPDATE bookmarks SET deleted_at = NULL WHERE id = 7");
  db() = std::move(other);
  check("reopened");
}

TEST_F(PagingFixture, KeySortsPutRowsWithoutKeyFirstAndTheTrashIgnoresTheSort) {
  // A cursor without a key stands among the NULL keys; that holds because no text, not even the
  // empty one, gets an empty key.
  EXPECT_GT(count("SELECT min(length(zq_sort_key('')), length(zq_site_key('')), length(zq_site_key('www.')))"), 0);
  BookmarkQuery title{.limit = 5, .sort = BookmarkSort::title};
  const auto first = page(title);
  EXPECT_FALSE(first.items.front().title_key);
  EXPECT_FALSE(first.next->key); // still among the rows without a key
  EXPECT_GE(first.items.front().created_at, first.items.back().created_at);

  const auto trash = page({.only_trash = true, .limit = 3, .sort = BookmarkSort::title});
  EXPECT_FALSE(trash.next->key);
  EXPECT_EQ(trash.next->at, trash.items.back().deleted_at);
  EXPECT_GE(trash.items.front().deleted_at, trash.items.back().deleted_at);

  const auto reading = page({.only_trash = true, .only_reading = true, .limit = 1});
  EXPECT_EQ(reading.next->at, reading.items.back().deleted_at);
  const auto list = page({.only_reading = true, .limit = 1});
  EXPECT_EQ(list.next->at, "1" + *list.items.front().reading_at); // unread ones first
}

TEST_F(PagingFixture, PageSizeAndCursorRules) {
  EXPECT_EQ(page({}).items.size(), 100u);
  EXPECT_EQ(page({.limit = 0}).items.size(), 1u);
  EXPECT_EQ(page({.limit = 5000}).items.size(), 1000u);

  // A cursor key that is not hexadecimal gives an empty page, as does one past every row.
  BookmarkQuery bad{.after = records::PageCursor{.at = "x", .id = 1, .key = "not hex"}, .sort = BookmarkSort::title};
  const auto empty = page(bad);
  EXPECT_THAT(empty.items, IsEmpty());
  EXPECT_FALSE(empty.next);
  EXPECT_FALSE(empty.total);
  bad.sort = BookmarkSort::site;
  EXPECT_THAT(page(bad).items, IsEmpty());

  // The ids ignore limit, cursor and since.
  const auto every = ids({});
  EXPECT_EQ(ids({.after = page({.limit = 3}).next, .limit = 3, .since = std::vector<std::string>{"x"}}), every);
}

TEST_F(BookmarkPage, ExactlyLimitRowsMakeOnePage) {
  add_row("https://a.example/", "A", "2024-01-01T00:00:00.000Z");
  add_row("https://b.example/", "B", "2024-01-02T00:00:00.000Z");
  EXPECT_FALSE(page({.limit = 2}).next);
  add_row("https://c.example/", "C", "2024-01-03T00:00:00.000Z");
  const auto first = page({.limit = 2});
  ASSERT_TRUE(first.next);
  EXPECT_EQ(first.next->at, "2024-01-02T00:00:00.000Z");
  const auto second = page({.after = first.next, .limit = 2});
  EXPECT_THAT(ids_of(second), ElementsAre(1));
  EXPECT_FALSE(second.next);
  // A cursor whose row has gone still works: it holds values.
  run("DELETE FROM bookmarks WHERE id = 2");
  EXPECT_THAT(ids_of(page({.after = first.next, .limit = 2})), ElementsAre(1));
}

TEST_F(BookmarkPage, SinceCountsTheFilteredViewAtOrAfterEachTime) {
  for (int day = 1; day <= 6; ++day)
    add_row(fmt::format("https://d{}.example/", day), "D", fmt::format("2024-01-0{}T00:00:00.000Z", day));
  run("UPDATE bookmarks SET is_favorite = 1 WHERE id % 2 = 0");
  const auto counted = page({.only_favorites = true,
                             .since = std::vector<std::string>{"2024-01-04T00:00:00.000Z", "2030-01-01T00:00:00.000Z",
                                                               "2024-01-01T00:00:00.000Z"}});
  EXPECT_EQ(counted.total, 3);
  EXPECT_THAT(*counted.since_counts, ElementsAre(2, 0, 3));
  EXPECT_THAT(*page({.since = std::vector<std::string>{}}).since_counts, IsEmpty());
  EXPECT_FALSE(page({}).since_counts);
}

TEST_F(BookmarkPage, FiltersNarrowTheView) {
  const auto a = add_row("https://a.example/", "A", "2024-01-01T00:00:00.000Z", "a.example");
  const auto b = add_row("https://b.example/", "B", "2024-01-02T00:00:00.000Z", "b.example");
  const auto c = add_row("https://c.example/", "C", "2024-01-03T00:00:00.000Z", "a.example");
  run("INSERT INTO collections (id, uid, name, created_at) VALUES (1, 'c1', 'Top', 't');"
      "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (2, 'c2', 'Mid', 't', 1);"
      "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (3, 'c3', 'Low', 't', 2);");
  run(fmt::format("UPDATE bookmarks SET collection_id = 1 WHERE id = {};"
                  "UPDATE bookmarks SET collection_id = 3, source = 'feed' WHERE id = {};"
                  "UPDATE bookmarks SET triaged_at = 't' WHERE id <> {};"
                  "INSERT INTO offline_copies VALUES ({}, 't', 'https://a.example/', 10, 0, 2);",
                  a, c, b, c));
  const std::vector<std::string> tags = {"Work"};
  ASSERT_TRUE(set_bookmark_tags(db(), b, tags, "t"));

  const struct {
    BookmarkQuery query;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {{.collection_id = 1}, {c, a}},
      {{.collection_id = 1, .only_collection = true}, {a}},
      {{.only_collection = true}, {c, b, a}},
      {{.tag = "work"}, {b}},
      {{.tag = "Work"}, {}},
      {{.domain = "a.example"}, {c, a}},
      {{.only_inbox = true}, {b}},
      {{.only_offline = true}, {c}},
      {{.only_feed = true}, {c}},
      {{.id = b}, {b}},
      {{.search = "   "}, {c, b, a}},
  };
  for (const auto& [query, expected] : cases)
    EXPECT_EQ(ids(query), expected) << records::to_json_text(query);
}

TEST_F(BookmarkPage, SearchWordsNeverBreakTheMatchSyntax) {
  const auto ab = add_row("https://x.example/p", "ab cdef", "2024-01-01T00:00:00.000Z");
  const auto ezh = add_row("https://y.example/", "Ёжик в тумане", "2024-01-02T00:00:00.000Z");
  const auto quote = add_row("https://z.example/", R"(say "NEAR(x*y) -z" please)", "2024-01-03T00:00:00.000Z");
  const auto tagged = add_row("https://t.example/", "Tagged", "2024-01-04T00:00:00.000Z");
  ASSERT_TRUE(set_bookmark_tags(db(), tagged, std::vector<std::string>{"qz"}, "t"));

  const struct {
    std::string search;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {"ab cde", {ab}},
      {"AB CDE", {ab}},
      {"cde ab", {ab}},
      {"ёжик", {ezh}},
      {"ежик", {ezh}},
      {"ЕЖИК", {ezh}},
      {"ё", {ezh}},
      {"qz", {tagged}},
      {"qz tag", {tagged}},
      {"a b", {ab}},
      {"\"NEAR(x*y)", {quote}},
      {"NEAR(", {quote}},
      {"-z\"", {quote}},
      {"x*y", {quote}},
      {"\"", {quote}},
      {"\"\"\"", {}},
      {"* - NEAR( AND OR NOT", {}},
      {"title:ab", {}},
      {std::string(600, 'a'), {}},
      {std::string(300, 'b') + " " + std::string(299, 'c'), {}},
      // Control characters are dropped from the words, a NUL included.
      {std::string("a\0b", 3), {ab}},
      {std::string("cd\0ef", 5), {ab}},
      {"\x01\x7f ab\u0085", {ab}},
      {std::string("\0", 1), {ab, ezh, quote, tagged}},
  };
  for (const auto& [search, expected] : cases)
    EXPECT_EQ(found(search), expected) << search;

  EXPECT_EQ(search_match_text(search_match_words("ab \"x\" ёж-ик")), R"("""x""" AND "еж-ик")");
  // A word written twice, or once with ё and once with е, is one word.
  EXPECT_EQ(search_match_words("ёжик ежик Ёжик ёжик"), (std::vector<std::string>{"\"ежик\"", "\"Ежик\""}));
}

// A word longer than every indexed text is answered without the full-text match; a long word that
// a text holds is still found, and the page, the ids and the counts agree.
TEST_F(BookmarkPage, LongWordsAreFoundOnlyWhereATextHoldsThem) {
  std::string word;
  for (int i = 0; i < 400; ++i)
    word += static_cast<char>('a' + (i * 7) % 26);
  const auto titled = add_row("https://long.example/", "Before " + word + " after", "2024-01-01T00:00:00.000Z");
  const auto tagged = add_row("https://tag.example/", "Tagged", "2024-01-02T00:00:00.000Z");
  const std::string tag(300, 'q');
  ASSERT_TRUE(set_bookmark_tags(db(), tagged, std::vector<std::string>{tag}, "t"));
  std::string upper = word;
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
  const std::string ezh = std::string(299, 'e') + "жик";
  const auto ezh_row = add_row("https://ezh.example/", std::string(299, 'e') + "ёжик", "2024-01-03T00:00:00.000Z");

  const struct {
    std::string search;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {word, {titled}},
      {upper, {titled}},
      {"before " + word.substr(0, 300), {titled}},
      {word + "a", {}},
      {tag, {tagged}},
      {tag + "q", {}},
      {std::string(299, 'e') + "ёжик", {ezh_row}},
      {ezh, {}},
      {std::string(1'000'000, 'x'), {}},
      {std::string(1'000'000, 'x') + " ab", {}},
  };
  for (const auto& [search, expected] : cases) {
    SCOPED_TRACE(search.substr(0, 40));
    EXPECT_EQ(found(search), expected);
    EXPECT_EQ(ids_of(page(BookmarkQuery{.search = search, .sort = BookmarkSort::oldest})), expected);
    EXPECT_EQ(MUST(search_counts(db(), search)).total, std::ssize(expected));
  }
  // A short search after the longest one answers as ever.
  EXPECT_EQ(found("af"), (std::vector<std::int64_t>{titled}));
}

// SQLite allows 1000 levels in an expression and a statement's clauses nest one level per "AND":
// however many short or long words a search has, and whatever filter goes with it, it answers.
TEST_F(BookmarkPage, SearchesOfThousandsOfShortWordsAnswer) {
  // Every word of one or two letters and digits: 1,332 of them.
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<std::string> words;
  for (const char a : alphabet) {
    words.emplace_back(1, a);
    for (const char b : alphabet)
      words.push_back(std::string{a, b});
  }
  std::string all;
  std::string long_all; // as many words of three and four letters
  std::string without_zz;
  for (const auto& word : words) {
    all += word + " ";
    long_all += "qq" + word + " ";
    if (word != "zz")
      without_zz += word + " ";
  }
  const auto every = add_row("https://every.example/", all + long_all, "2024-01-01T00:00:00.000Z");
  const auto most = add_row("https://most.example/", without_zz, "2024-01-02T00:00:00.000Z");
  ASSERT_TRUE(set_bookmark_tags(db(), every, std::vector<std::string>{"t"}, "t"));
  ASSERT_TRUE(set_bookmark_tags(db(), most, std::vector<std::string>{"t"}, "t"));

  const struct {
    std::string search;
    std::optional<std::string> tag;
    std::vector<std::int64_t> expected;
  } cases[] = {
      {all, "t", {every}},
      {long_all + all, "t", {every}},
      {long_all + " most", std::nullopt, {}},
      {all + all + " every", std::nullopt, {every}},
      {without_zz + " example", "t", {every, most}},
  };
  for (const auto& [search, tag, expected] : cases) {
    const BookmarkQuery query{.search = search, .tag = tag, .sort = BookmarkSort::oldest};
    EXPECT_EQ(ids(query), expected) << search.size() << " bytes";
    EXPECT_EQ(page(query).total, static_cast<std::int64_t>(expected.size()));
  }
}

} // namespace
} // namespace tessalytack::library
