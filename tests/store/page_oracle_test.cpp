// The page, its counts and its order against a straightforward reading of the query: the view's
// condition, each filter and each search word written out as plain SQL (a scan with zq_contains
// for short words, for the others a match in one plain trigram table holding every text of a
// bookmark and its tag names side by side, refilled from the source view), counted with count(*)
// and ordered in full without a limit. Whatever the page path does to be fast, it must answer
// the same.
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/search/bookmark_page.hpp"
#include "library/search/search_counts.hpp"
#include "library/search/search_index.hpp"
#include "library/search/short_words.hpp"
#include "library_db/library_functions.hpp"

#include "store_library.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tessalytack::library {
namespace {

using records::BookmarkQuery;
using records::BookmarkSort;

std::size_t characters(std::string_view word) {
  return static_cast<std::size_t>(std::ranges::count_if(word, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::vector<std::string> words_of(const std::string& search) {
  std::vector<std::string> words;
  std::string word;
  for (char c : search + " ") {
    if (c == ' ') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  return words;
}

// The plain statements of a query: condition, parameters, time column and full order.
struct Plain {
  std::string condition;
  std::vector<db::Value> parameters;
  std::string time;
  std::string order;
};

Plain plain(const BookmarkQuery& q) {
  Plain p;
  const auto text = [&](const std::string& v) { p.parameters.push_back(db::Value{v}); };
  BookmarkSort sort = q.sort.value_or(BookmarkSort::newest);
  if (q.only_trash) {
    p.condition = " WHERE b.deleted_at IS NOT NULL";
    p.time = "b.deleted_at";
    sort = BookmarkSort::newest;
  } else if (q.only_reading) {
    p.condition = " WHERE b.deleted_at IS NULL AND b.reading_at IS NOT NULL";
    p.time = "CASE WHEN b.read_at IS NULL THEN '1' || b.reading_at ELSE '0' || b.read_at END";
    sort = BookmarkSort::newest;
  } else {
    p.condition = " WHERE b.deleted_at IS NULL";
    p.time = "b.created_at";
  }
  if (q.only_favorites)
    p.condition += " AND b.is_favorite = 1";
  if (q.only_inbox)
    p.condition += " AND b.triaged_at IS NULL";
  if (q.read)
    p.condition += *q.read ? " AND b.read_at IS NOT NULL" : " AND b.read_at IS NULL";
  if (q.collection_id) {
    p.condition += q.only_collection ? " AND b.collection_id = ?"
                                     : " AND b.collection_id IN (WITH RECURSIVE s(id) AS (SELECT ? UNION SELECT "
                                       "c.id FROM collections c JOIN s ON c.parent_id = s.id) SELECT id FROM s)";
    p.parameters.push_back(db::Value{*q.collection_id});
  }
  if (q.domain) {
    p.condition += " AND b.domain = ?";
    text(*q.domain);
  }
  if (q.tag) {
    p.condition += " AND b.id IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = "
                   "(SELECT id FROM tags WHERE name = ?))";
    text(*q.tag);
  }
  for (const std::string& word : words_of(q.search.value_or(""))) {
    if (characters(word) >= 3) {
      std::string quoted;
      for (std::size_t at = 0; at < word.size(); ++at) {
        if (word.compare(at, 2, "ё") == 0 || word.compare(at, 2, "Ё") == 0) {
          quoted += word.compare(at, 2, "ё") == 0 ? "е" : "Е";
          ++at;
        } else {
          quoted += word[at] == '"' ? std::string("\"\"") : std::string(1, word[at]);
        }
      }
      p.condition += " AND b.id IN (SELECT rowid FROM plain_search WHERE plain_search MATCH ?)";
      text("\"" + quoted + "\"");
    } else {
      p.condition += " AND (zq_contains(?, b.title, b.url, b.domain, b.description, b.notes) OR b.id IN "
                     "(SELECT bt.bookmark_id FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                     "WHERE zq_contains(?, t.name)))";
      text(word);
      text(word);
    }
  }
  switch (sort) {
  case BookmarkSort::newest:
    p.order = p.time + " DESC, b.id DESC";
    break;
  case BookmarkSort::oldest:
    p.order = p.time + ", b.id";
    break;
  case BookmarkSort::title:
    p.order = "b.title_key, b.created_at DESC, b.id DESC";
    break;
  case BookmarkSort::site:
    p.order = "b.site_key, b.created_at DESC, b.id DESC";
    break;
  }
  return p;
}

// Mixed scripts with letter variants (ё, final sigma, ß, capitals), repeated titles and times,
// a nested collection tree, tags, the trash and the reading list, over enough rows that broad
// searches match more than a thousand.
class PageOracle : public testing::StoreLibrary {
protected:
  static constexpr int kRows = 1500;

  void SetUp() override {
    const std::vector<std::string> words = {
        "harbor", "Harbour", "ha",      "h",     "go",     "Gone",    "港町",  "港",   "町並み", "ёжик",
        "ЕЖИК",   "Ёлка",    "σοφίας",  "ΣΟΦΙΑ", "Straße", "STRASSE", "naïve", "café", "ab",     "cde",
        "ميناء",  "x",       "\"quote", "ζ",     "io",     "世界",    "Ω",     "a-b",  "hA",     "GO"};
    std::mt19937 random(7);
    const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    run("BEGIN;"
        "INSERT INTO collections (id, uid, name, created_at) VALUES (1, 'c1', 'Top', 't'), (2, 'c2', 'Other', 't');"
        "INSERT INTO collections (id, uid, name, created_at, parent_id) VALUES (3, 'c3', 'Mid', 't', 1),"
        " (4, 'c4', 'Low', 't', 3);"
        "INSERT INTO app_settings (key, value) VALUES ('sort_language', 'en')"
        " ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
    for (int i = 0; i < kRows; ++i) {
      std::string title;
      for (std::size_t n = 1 + pick(3); n > 0; --n)
        title += (title.empty() ? "" : " ") + words[pick(words.size())];
      if (i % 17 == 0)
        title = "Same title"; // ties in the title sort
      const std::string created = fmt::format("2024-0{}-0{}T10:00:00.000Z", 1 + pick(3), 1 + pick(4));
      const std::string domain = fmt::format("{}s{}.example", pick(3) == 0 ? "www." : "", pick(9));
      const std::int64_t id = add_row(fmt::format("https://{}/{}/{}", domain, words[pick(6)], i), title, created,
                                      domain.starts_with("www.") ? domain.substr(4) : domain);
      const std::optional<std::string> description =
          pick(3) == 0 ? std::optional(words[pick(words.size())]) : std::nullopt;
      const std::optional<std::string> notes = pick(5) == 0 ? std::optional(words[pick(words.size())]) : std::nullopt;
      const std::optional<std::int64_t> collection =
          pick(3) == 0 ? std::nullopt : std::optional(static_cast<std::int64_t>(1 + pick(4)));
      MUST(db::execute(db(),
                       "UPDATE bookmarks SET description = ?2, notes = ?3, collection_id = ?4, is_favorite = ?5,"
                       " triaged_at = ?6, deleted_at = ?7, reading_at = ?8, read_at = ?9 WHERE id = ?1",
                       id, description, notes, collection, pick(4) == 0 ? 1 : 0,
                       pick(3) == 0 ? std::nullopt : std::optional(created),
                       pick(6) == 0 ? std::optional(fmt::format("2024-05-0{}T00:00:00.000Z", 1 + pick(3)))
                                    : std::nullopt,
                       pick(5) == 0 ? std::optional(created) : std::nullopt,
                       pick(10) == 0 ? std::optional(std::string("2024-06-01T00:00:00.000Z")) : std::nullopt));
      std::vector<std::string> tags;
      for (std::size_t n = pick(3); n > 0; --n)
        tags.push_back(fmt::format("{} tag", words[pick(words.size())]));
      if (!tags.empty())
        MUST(set_bookmark_tags(db(), id, tags, "t"));
    }
    run("UPDATE bookmarks SET title_key = NULL WHERE id % 23 = 0; COMMIT; ANALYZE;");
    run("CREATE VIRTUAL TABLE temp.plain_search USING fts5(title, url, domain, description, notes, tags, "
        "tokenize='trigram')");
    refill_plain();
  }

  // The oracle's own index, from what the bookmarks say now.
  void refill_plain() {
    run("DELETE FROM plain_search; INSERT INTO plain_search (rowid, title, url, domain, description, notes, tags) "
        "SELECT * FROM bookmarks_search_source");
  }

  std::vector<std::int64_t> oracle_ids(const BookmarkQuery& query) {
    const Plain p = plain(query);
    db::Statement statement =
        MUST(db().prepare(fmt::format("SELECT b.id FROM bookmarks b{} ORDER BY {}", p.condition, p.order)));
    for (std::size_t i = 0; i < p.parameters.size(); ++i)
      MUST(statement.bind(static_cast<int>(i + 1), p.parameters[i]));
    std::vector<std::int64_t> ids;
    while (MUST(statement.step()))
      ids.push_back(MUST(statement.row().get<std::int64_t>(0)));
    return ids;
  }

  std::vector<std::int64_t> oracle_since(const BookmarkQuery& query) {
    const Plain p = plain(query);
    std::vector<std::int64_t> counts;
    for (const std::string& time : *query.since) {
      db::Statement statement =
          MUST(db().prepare(fmt::format("SELECT count(*) FROM bookmarks b{} AND {} >= ?", p.condition, p.time)));
      std::size_t at = 0;
      for (; at < p.parameters.size(); ++at)
        MUST(statement.bind(static_cast<int>(at + 1), p.parameters[at]));
      MUST(statement.bind(static_cast<int>(at + 1), db::Value{time}));
      EXPECT_TRUE(MUST(statement.step()));
      counts.push_back(MUST(statement.row().get<std::int64_t>(0)));
    }
    return counts;
  }

  // Every page of the query, followed by its cursors, against the oracle.
  void expect_pages(BookmarkQuery query) {
    const std::vector<std::int64_t> expected = oracle_ids(query);
    EXPECT_EQ(MUST(bookmark_page_ids(db(), query)), expected);
    std::vector<std::int64_t> paged;
    for (int pages = 0;; ++pages) {
      ASSERT_LT(pages, 1000) << "the cursors never ended";
      const records::Page page = MUST(bookmark_page(db(), query));
      if (!query.after) {
        EXPECT_EQ(page.total, static_cast<std::int64_t>(expected.size()));
        if (query.since)
          EXPECT_EQ(page.since_counts, oracle_since(query));
        else
          EXPECT_FALSE(page.since_counts);
      } else {
        EXPECT_FALSE(page.total);
        EXPECT_FALSE(page.since_counts);
      }
      for (const auto& bookmark : page.items) {
        paged.push_back(bookmark.id);
        EXPECT_TRUE(bookmark.tags);
      }
      if (!page.next)
        break;
      query.after = page.next;
    }
    EXPECT_EQ(paged, expected);
  }
};

const std::vector<std::string> kSearches = {
    "",       "h",     "ha",      "HA",  "har",    "harb",    "harbo", "harbor",  "港町",  "港",      "町並",
    "go",     "GO go", "ёж",      "еж",  "ЁЛКА",   "σ",       "ς",     "ΣΟΦ",     "ß",     "ss",      "strasse",
    "ab cde", "x y z", "\"quote", "tag", "ha tag", "世界 港", "io",    "example", "s3.ex", "nothing", "a-b",
    "  go  ", "ζ",     "Ω",       "caf", "naïve",  "ميناء",   "ми",    "   "};

TEST_F(PageOracle, EverySearchInEveryViewSortAndFilterAnswersAsThePlainQuery) {
  // Times that the first page's rows answer and times that need a count, in both time orders:
  // past every row, before every row, among the newest rows, and equal to stored times (ties at
  // the bound, of created_at, of a trash time and of a reading-list time with its "0"/"1" lead).
  const std::vector<std::string> since = {
      "2024-03-01T00:00:00.000Z",  "2024-02-02T10:00:00.000Z", "2024-05-02T00:00:00.000Z",
      "2024-03-04T10:00:00.000Z",  "2024-01-01T10:00:00.000Z", "2024-05-03T00:00:00.000Z",
      "12024-03-04T10:00:00.000Z", "2099-01-01T00:00:00.000Z", ""};
  const struct {
    const char* name;
    BookmarkQuery query;
  } filters[] = {
      {"library", {}},
      {"trash", {.only_trash = true}},
      {"reading", {.only_reading = true}},
      {"unread", {.only_reading = true, .read = false}},
      {"favourites", {.only_favorites = true}},
      {"inbox", {.only_inbox = true}},
      {"collection tree", {.collection_id = 1}},
      {"collection alone", {.collection_id = 3, .only_collection = true}},
      {"tag", {.tag = "harbor tag"}},
      {"domain", {.domain = "s4.example"}},
  };
  // Every search in the three views; the other filters with a few kinds of search.
  const std::vector<std::string> some = {"", "h", "港町", "harbor", "go tag", "example"};
  for (const auto& search : kSearches)
    for (std::size_t f = 0; f < std::size(filters); ++f)
      for (const BookmarkSort sort :
           {BookmarkSort::newest, BookmarkSort::oldest, BookmarkSort::title, BookmarkSort::site}) {
        if (f > 2 && std::ranges::find(some, search) == some.end())
          continue;
        const auto& [name, filter] = filters[f];
        BookmarkQuery query = filter;
        if (!search.empty())
          query.search = search;
        query.sort = sort;
        query.limit = search.empty() ? 400 : 150;
        query.since = since;
        SCOPED_TRACE(fmt::format("'{}' in {} by {}", search, name, static_cast<int>(sort)));
        expect_pages(query);
        if (::testing::Test::HasFailure())
          return;
      }
}

TEST_F(PageOracle, FirstPagesWithoutSinceAndSmallPages) {
  for (const std::string search : {"", "h", "港町", "harbor", "go tag"})
    for (const std::uint32_t limit : {0u, 1u, 7u}) {
      SCOPED_TRACE(fmt::format("'{}' by {}", search, limit));
      BookmarkQuery query{.limit = limit};
      if (!search.empty())
        query.search = search;
      // Small pages walk only the first few cursors here; the long walk is the test above.
      const std::vector<std::int64_t> expected = oracle_ids(query);
      records::Page page = MUST(bookmark_page(db(), query));
      EXPECT_EQ(page.total, static_cast<std::int64_t>(expected.size()));
      EXPECT_FALSE(page.since_counts);
      for (std::size_t at = 0; at < 5 && !page.items.empty(); ++at) {
        const std::size_t start =
            static_cast<std::size_t>(std::ranges::find(expected, page.items.front().id) - expected.begin());
        ASSERT_LT(start, expected.size());
        for (std::size_t i = 0; i < page.items.size(); ++i)
          EXPECT_EQ(page.items[i].id, expected[start + i]);
        if (!page.next)
          break;
        query.after = page.next;
        page = MUST(bookmark_page(db(), query));
      }
    }
}

TEST_F(PageOracle, SearchCountsAgreeWithThePlainQuery) {
  for (const auto& search : kSearches) {
    SCOPED_TRACE(search);
    const std::optional<std::string_view> text =
        search.empty() ? std::nullopt : std::optional<std::string_view>(search);
    const SearchCounts counts = MUST(search_counts(db(), text));
    BookmarkQuery query;
    if (text)
      query.search = search;
    const std::vector<std::int64_t> matched = oracle_ids(query);
    EXPECT_EQ(counts.total, static_cast<std::int64_t>(matched.size()));
    query.only_inbox = true;
    EXPECT_EQ(counts.inbox, static_cast<std::int64_t>(oracle_ids(query).size()));
    query.only_inbox = false;
    query.only_favorites = true;
    EXPECT_EQ(counts.favorites, static_cast<std::int64_t>(oracle_ids(query).size()));
    std::map<std::int64_t, std::int64_t> per_collection;
    for (std::int64_t collection = 1; collection <= 4; ++collection) {
      query = BookmarkQuery{.collection_id = collection, .only_collection = true};
      if (text)
        query.search = search;
      if (const auto n = static_cast<std::int64_t>(oracle_ids(query).size()); n > 0)
        per_collection[collection] = n;
    }
    const std::map<std::int64_t, std::int64_t> counted(counts.collections.begin(), counts.collections.end());
    EXPECT_EQ(counted, per_collection);
  }
}

// The tag names are indexed apart from the texts: after every kind of write that touches them,
// long words found in the names, in the texts or across both answer as one index of both would,
// and both indexes pass FTS5's own check.
TEST_F(PageOracle, TagSearchesFollowEveryWriteOfTheNames) {
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    refill_plain();
    EXPECT_EQ(testing::stale_search_rows(db()), 0);
    testing::expect_search_indexes_sound(db());
    for (const std::string word : {"tag", "harbor tag", "Gone tag", "pier", "pier harbor", "ёжик", "example tag"})
      for (const bool trash : {false, true}) {
        SCOPED_TRACE(word);
        expect_pages({.search = word, .only_trash = trash, .limit = 1000});
      }
  };
  check("first read");
  run("UPDATE tags SET name = 'pier tag' WHERE name = 'harbor tag'");
  check("a tag renamed");
  run("DELETE FROM bookmark_tags WHERE bookmark_id % 4 = 0");
  check("links removed");
  const std::vector<std::string> names = {"Pier", "Ёжик tag"};
  for (const std::int64_t id : {8, 12, 16, 21})
    ASSERT_TRUE(set_bookmark_tags(db(), id, names, "t"));
  check("links set one bookmark at a time");
  run("DELETE FROM bookmarks WHERE id IN (12, 13)");
  check("tagged bookmarks deleted");
  {
    run("BEGIN");
    auto paused = MUST(pause_indexing(db()));
    const std::vector<BookmarkTagNames> many = {{.bookmark_id = 40, .names = names}, {.bookmark_id = 41, .names = {}}};
    ASSERT_TRUE(set_tags_of_bookmarks(db(), many, "t"));
    run("UPDATE tags SET name = 'example tag' WHERE name = 'Pier'");
    ASSERT_TRUE(reindex_skipped(paused, SortKeys::Keep));
    run("COMMIT");
  }
  check("links set and a tag renamed during a pause");
  run("DELETE FROM tags_search WHERE rowid % 2 = 0;"
      "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('delete-all')");
  ASSERT_TRUE(rebuild_search_table(db()));
  check("the index rebuilt");
}

// The kept copy of the texts behind short words follows every way a bookmark's text changes.
TEST_F(PageOracle, ShortWordsFollowEveryWrite) {
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string word : {"zq", "港", "h", "ёж", "qz go"})
      for (const bool trash : {false, true}) {
        SCOPED_TRACE(word);
        expect_pages({.search = word, .only_trash = trash, .limit = 1000});
      }
  };
  check("first read");
  run("UPDATE bookmarks SET title = 'zq 港' WHERE id IN (3, 30, 300)");
  check("titles written");
  add_row("https://new.example/qz", "QZ go", "2024-07-01T00:00:00.000Z");
  check("a bookmark added");
  run("DELETE FROM bookmarks WHERE id = 30; UPDATE bookmarks SET notes = NULL, description = 'Ёжик' WHERE id = 4");
  check("a bookmark deleted, notes and description written");
  run("UPDATE bookmarks SET deleted_at = '2024-05-09T00:00:00.000Z' WHERE id = 300");
  check("trashed");
  run("BEGIN; UPDATE bookmarks SET title = 'zq' WHERE id = 5; ROLLBACK");
  check("rolled back");
  // Inside a transaction the copy is read on the connection itself, which sees its own writes,
  // and not kept: the writes noted before it still count for the kept one afterwards.
  run("UPDATE bookmarks SET title = 'zq' WHERE id = 9");
  run("BEGIN; UPDATE bookmarks SET title = 'zq' WHERE id = 8");
  check("inside a transaction");
  run("ROLLBACK");
  check("after the transaction rolled back");
  {
    run("BEGIN");
    auto paused = MUST(pause_indexing(db()));
    run("UPDATE bookmarks SET url = 'https://zq.example/' WHERE id = 6");
    ASSERT_TRUE(reindex_skipped(paused));
    run("COMMIT");
  }
  check("written during a pause of the index");
  db::Connection other = MUST(db::Connection::open(path(), db::OpenMode::ReadWrite));
  ASSERT_TRUE(library_db::register_library_functions(other));
  MUST(db::execute(other, "UPDATE bookmarks SET title = 'ZQ' WHERE id = 7"));
  check("written by another connection");
  run("UPDATE bookmarks SET title = title || ' zq' WHERE id % 9 = 0");
  check("many written at once");
}

// A domain that the address does not hold as it stands, lowered, still answers the words only it
// holds: a name in another script beside its ASCII form, another site, a longer name, other cases.
TEST_F(PageOracle, ShortWordsFindWhatOnlyTheDomainHolds) {
  const struct {
    const char* url;
    const char* domain;
  } rows[] = {
      {"https://xn--bcher-kva.example/a", "bücher.example"},
      {"https://a.example/b", "qz.other"},
      {"https://s1.example/c", "www.s1.example"},
      {"https://ZQ.Example/d", "zq.EXAMPLE"},
      {"https://b.example/e", ""},
      {"mailto:someone", "ü.example"},
  };
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (const std::string word : {"ü", "üc", "bü", "qz", "zq", "ww", "w", "xn", "-k", "h", "ot", "ZQ", "le"}) {
      SCOPED_TRACE(word);
      expect_pages({.search = word, .limit = 2000});
    }
  };
  for (const auto& [url, domain] : rows)
    add_row(url, "Row", "2024-08-01T00:00:00.000Z", domain);
  check("read whole");
  // Written after the read, the rows are read again apart from the copy.
  run("UPDATE bookmarks SET domain = 'qq.other' WHERE url = 'https://a.example/b';"
      "UPDATE bookmarks SET url = 'https://zq.example/f', domain = 'ZQ.example' WHERE url = 'https://b.example/e'");
  for (const std::string word : {"qq", "qz", "zq", "f"}) {
    SCOPED_TRACE(word);
    expect_pages({.search = word, .limit = 2000});
  }
}

// A one-character word of every printable ASCII byte, the ones the copy marks per bookmark and
// the ones it looks for in the texts; and then with a bookmark whose id is past 32 bits.
TEST_F(PageOracle, OneCharacterWordsOfEveryByte) {
  add_row("https://a.example/\x7f", "back\\slash caret^ grave` {braces} pipe| tilde~", "2024-08-01T00:00:00.000Z");
  add_row("https://b.example/", "Title", "2024-08-02T00:00:00.000Z", "b.example\x01");
  const auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    for (char c = '!'; c <= '~'; ++c) {
      SCOPED_TRACE(std::string(1, c));
      expect_pages({.search = std::string(1, c), .limit = 2000});
    }
  };
  check("read whole");
  run("INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at) VALUES (5000000000, 'far',"
      " 'https://far.example/', 'Far ^', 'far.example', '2024-08-03T00:00:00.000Z', '2024-08-03T00:00:00.000Z')");
  db::Connection other = MUST(db::Connection::open(path(), db::OpenMode::ReadWrite));
  ASSERT_TRUE(library_db::register_library_functions(other));
  // Another connection's write has the copy read whole again.
  MUST(db::execute(other, "UPDATE bookmarks SET title = 'Other' WHERE id = 7"));
  check("an id past 32 bits");
}

// Who reads the copy read ahead, and when, against the writes made meanwhile.
enum class AheadReaders {
  before_the_writes,   // the pool, before any write
  after_the_writes,    // the pool, after the writes of this connection
  the_first_search,    // nobody: the search reads it
  beside_the_search,   // another thread, while the search takes the copy in
  after_another_write, // the pool, after another connection also wrote
};

class ReadAhead : public PageOracle, public ::testing::WithParamInterface<AheadReaders> {};

// A write made while the copy is read ahead is never lost from it, whoever reads it when.
TEST_P(ReadAhead, KeepsEveryWriteMadeMeanwhile) {
  std::vector<std::move_only_function<void()>> handed;
  ASSERT_TRUE(
      read_short_words_ahead(db(), [&](std::move_only_function<void()> work) { handed.push_back(std::move(work)); }));
  ASSERT_EQ(handed.size(), 1U) << "the read ahead did not read beside the connection";
  EXPECT_TRUE(short_words_kept(db()));
  const auto read_ahead = [&] { handed.front()(); };
  if (GetParam() == AheadReaders::before_the_writes)
    read_ahead();
  run("UPDATE bookmarks SET title = 'zq 港' WHERE id IN (3, 30, 300, 1400)");
  add_row("https://new.example/qz", "QZ go", "2024-07-01T00:00:00.000Z");
  run("DELETE FROM bookmarks WHERE id = 31; UPDATE bookmarks SET deleted_at = '2024-05-09T00:00:00.000Z', "
      "notes = 'ёж' WHERE id = 301");
  if (GetParam() == AheadReaders::after_the_writes)
    read_ahead();
  if (GetParam() == AheadReaders::after_another_write) {
    db::Connection other = MUST(db::Connection::open(path(), db::OpenMode::ReadWrite));
    ASSERT_TRUE(library_db::register_library_functions(other));
    MUST(db::execute(other, "UPDATE bookmarks SET title = 'ZQ' WHERE id = 7"));
    read_ahead();
  }
  std::thread beside;
  if (GetParam() == AheadReaders::beside_the_search)
    beside = std::thread(read_ahead);
  for (const std::string word : {"zq", "港", "h", "ёж", "qz go"})
    for (const bool trash : {false, true}) {
      SCOPED_TRACE(word);
      expect_pages({.search = word, .only_trash = trash, .limit = 1000});
    }
  if (beside.joinable())
    beside.join();
  // The pool's turn after the copy was taken in reads nothing more.
  read_ahead();
  expect_pages({.search = "zq", .limit = 1000});
}

INSTANTIATE_TEST_SUITE_P(Readers, ReadAhead,
                         ::testing::Values(AheadReaders::before_the_writes, AheadReaders::after_the_writes,
                                           AheadReaders::the_first_search, AheadReaders::beside_the_search,
                                           AheadReaders::after_another_write));

} // namespace
} // namespace tessalytack::library
