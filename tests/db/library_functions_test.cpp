// The library's own SQL functions on a real library file, one table per function.
#include "db/id_set.hpp"
#include "db/index_pause.hpp"
#include "db/rows.hpp"
#include "library_db/match_functions.hpp"
#include "metadata/domain.hpp"
#include "url/url_key.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessalytack::db {
namespace {

// Calls the SQL functions from SELECTs on a freshly made library, so that arguments and results
// pass through SQLite's own types. Some tests compare the answers with literals or with the C++
// functions of the same purpose; others write bookmarks and watch what the triggers index, skip or
// note while upkeep runs or is paused. Each test opens its own connection and so starts with
// upkeep running.
class LibraryFunctions : public ::testing::Test {
protected:
  void SetUp() override { connection_.emplace(testing::open_fresh_library(dir_ / "tessalytack.db")); }
  Connection& db() { return *connection_; }

  // Inserts a bookmark with the given id; the triggers fill its search row and sort keys.
  void add_bookmark(std::int64_t id, const std::string& title, const std::string& url) {
    // ?3 is bound once and used twice, as the address and as the source of the domain, so the two
    // columns cannot disagree.
    auto added = execute(db(),
                         "INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at) "
                         "VALUES (?1, ?2, ?3, ?4, zq_domain(?3), '2026-01-01T00:00:00.000Z', "
                         "'2026-01-01T00:00:00.000Z')",
                         id, "uid-" + std::to_string(id), url, title);
    ASSERT_TRUE(added) << added.error().message;
  }
  // The docsize table holds one row per indexed bookmark, so this count tells indexed rows from
  // merely stored ones.
  std::int64_t search_rows() {
    return *query_value<std::int64_t>(db(), "SELECT count(*) FROM bookmarks_search_docsize");
  }

  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(LibraryFunctions, ContainsMatchesRegardlessOfCaseAndLetterVariants) {
  // The first argument is the needle, and one match among the values after it is enough; NULL and
  // 5 are passed over, and no value at all gives 0. Each letter multiplies the written forms: 'ab'
  // has 2 x 2 = 4, 'abcdefgh' has 2^8 = 256, and five ё, each also matched by Ё, е and Е, have 4^5
  // = 1,024, so the last two go beyond 16.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"zq_contains('ab', NULL, 5, 'xAbx')", 1},
      {"zq_contains('x')", 0},
      {"zq_contains('ab', 'a b', x'6162')", 0}, // a blob is not text
      {"zq_contains('ёж', 'ЕЖИК')", 1},
      {"zq_contains('ЕЖ', 'ёжик')", 1},
      {"zq_contains('Ёлка', 'ЕЛКА')", 1},
      {"zq_contains('σοφος', 'ΣΟΦΟΣ')", 1},
      {"zq_contains('ΣΟΦΟΣ', 'σοφοσ')", 1},
      {"zq_contains('ς', 'Σ')", 1},
      {"zq_contains('ёж', 'уж')", 0},
      // More than 16 written forms: the value is folded instead, with the same answers.
      {"zq_contains('abcdefgh', 'xxABCDEFGHxx')", 1},
      {"zq_contains('ёёёёё', 'ЕЕЕЕЕ')", 1},
      {"zq_contains('abcdefgh', 'abcdefg')", 0},
      {"zq_contains('', 'anything')", 1},
  };
  for (const auto& [expression, expected] : cases)
    EXPECT_EQ(query_value<std::int64_t>(db(), std::string("SELECT ") + expression), expected) << expression;

  // The needle is prepared once per statement and still answers for every row.
  EXPECT_EQ(query_rows(db(), "SELECT zq_contains(?1, value) FROM json_each('[\"xAb\", \"no\", \"AB\"]')",
                       column<std::int64_t>(0), "ab"),
            (std::vector<std::int64_t>{1, 0, 1}));
}

TEST_F(LibraryFunctions, BadArgumentsFailTheStatementNamingTheFunction) {
  const std::pair<const char*, const char*> refused[] = {
      {"SELECT zq_contains(5, 'x')", "zq_contains: Invalid function parameter type INTEGER at index 0"},
      {"SELECT zq_contains(NULL, 'x')", "zq_contains: Invalid function parameter type NULL at index 0"},
      {"SELECT zq_contains('a', CAST(x'ff61' AS TEXT))", "zq_contains: invalid UTF-8"},
      {"SELECT zq_contains()", "zq_contains: needs a needle"},
      {"SELECT zq_domain(NULL)", "zq_domain: Invalid function parameter type NULL at index 0"},
      {"SELECT zq_url_key(5)", "zq_url_key: Invalid function parameter type INTEGER at index 0"},
      {"SELECT zq_index_now('7')", "zq_index_now: Invalid function parameter type TEXT at index 0"},
      {"SELECT zq_index_control(NULL)", "zq_index_control: Invalid function parameter type NULL at index 0"},
      {"SELECT zq_sort_key(5)", "zq_sort_key"},
      {"SELECT zq_site_key(NULL)", "zq_site_key"},
  };
  for (const auto& [sql, message] : refused) {
    // Reading into Value accepts every storage class, so a failure here comes from the function
    // and not from the column read.
    auto answer = query_value<Value>(db(), sql);
    ASSERT_FALSE(answer) << sql;
    EXPECT_NE(answer.error().message.find(message), std::string::npos) << answer.error().message;
  }
}

TEST_F(LibraryFunctions, AddressFunctionsEqualTheCode) {
  const char* addresses[] = {
      "https://www.Example.com/a/?utm_source=x&b=2&a=1#top",
      "http://example.com:8080/path/",
      "https://WWW.münchen.de/",
      "https://sub.www.example.org",
      "mailto:someone@example.com",
      "not an address",
      "",
      "file:///home/me/notes.txt",
  };
  for (const char* address : addresses) {
    // The key is read as optional because an address such as the mailto one has none and gives
    // NULL, which a plain std::string read would refuse.
    auto key = query_value<std::optional<std::string>>(db(), "SELECT zq_url_key(?1)", address);
    ASSERT_TRUE(key) << address;
    EXPECT_EQ(*key, url::url_key(address)) << address;
    EXPECT_EQ(query_value<std::string>(db(), "SELECT zq_domain(?1)", address), metadata::domain_of_url(address))
        << address;
  }
  // The loop above only proves that both sides agree; this pins down that an address without a key
  // is NULL and not an empty text.
  auto none = query_value<Value>(db(), "SELECT zq_url_key('mailto:a@b.c')");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
}

// The index's folding must equal the two replace() calls it stands for, or a text would leave the
// index under another form than it went in with.
TEST_F(LibraryFunctions, SearchTextFoldsYoAndEmptiesNull) {
  // Values that are not text are cast first: 42 becomes '42', and the blob becomes a text whose
  // letter is then folded.
  const std::pair<const char*, const char*> cases[] = {
      {"NULL", "''"},
      {"'plain text'", "'plain text'"},
      {"'ёлка и Ёж, ёё'", "'елка и Еж, ее'"},
      {"'ё'", "'е'"},
      {"42", "'42'"},
      {"x'd191'", "'е'"},
  };
  for (const auto& [given, folded] : cases) {
    // The two fallbacks differ so that two failed queries cannot pass as equal.
    EXPECT_EQ(query_value<std::string>(db(), fmt::format("SELECT zq_search_text({})", given)).value_or("?"),
              query_value<std::string>(db(), fmt::format("SELECT {}", folded)).value_or("!"))
        << given;
    // With IS, a NULL result of the function gives 0, where = would give NULL instead of an
    // answer.
    EXPECT_EQ(query_value<std::int64_t>(db(), fmt::format("SELECT zq_search_text({0}) IS replace(replace(COALESCE("
                                                          "CAST({0} AS TEXT), ''), 'ё', 'е'), 'Ё', 'Е')",
                                                          given)),
              1)
        << given;
  }
}

TEST_F(LibraryFunctions, SiteKeyDropsOneLeadingWww) {
  const std::pair<const char*, const char*> same[] = {
      {"zq_site_key('WWW.Example.org')", "zq_sort_key('Example.org')"},
      {"zq_site_key('www.')", "zq_sort_key('')"},
      {"zq_site_key('www.www.a')", "zq_sort_key('www.a')"},
  };
  for (const auto& [site, sort] : same)
    EXPECT_EQ(query_value<std::int64_t>(db(), fmt::format("SELECT {} = {}", site, sort)), 1) << site;
}

TEST_F(LibraryFunctions, PausedUpkeepGathersSkippedIdsInOrder) {
  EXPECT_EQ(query_value<std::string>(db(), "SELECT zq_index_control(0)"), "[]");
  ASSERT_TRUE(index_control(db(), true));
  add_bookmark(7, "Seven", "https://seven.example/");
  add_bookmark(3, "Three", "https://three.example/");
  // Bookmark 7 is written twice and before 3, yet the list handed over is [3,7]: sorted, with each
  // id once.
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET title = 'Seven again' WHERE id = 7"));
  EXPECT_EQ(search_rows(), 0);
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM bookmarks WHERE title_key IS NOT NULL"), 0);
  EXPECT_EQ(query_value<std::string>(db(), "SELECT zq_index_control(0)"), "[3,7]");
  EXPECT_EQ(search_rows(), 0); // the caller indexes the listed rows itself

  // Running again: new rows are indexed at once.
  add_bookmark(9, "Nine", "https://nine.example/");
  // Only bookmark 9 counts; 3 and 7 stay unindexed because ending the pause merely lists them.
  EXPECT_EQ(search_rows(), 1);

  // A second pause while paused hands over what was gathered and starts afresh.
  ASSERT_TRUE(index_control(db(), true));
  add_bookmark(11, "Eleven", "https://eleven.example/");
  EXPECT_EQ(index_control(db(), true), (std::vector<std::int64_t>{11}));
  EXPECT_EQ(index_control(db(), false), (std::vector<std::int64_t>{}));

  // No trigger or view can switch the upkeep.
  ASSERT_TRUE(db().execute_batch("CREATE VIEW pause_view AS SELECT zq_index_control(1) AS ids;"));
  // Creating the view succeeds and reading it fails, although the function can be called directly
  // from a SELECT.
  EXPECT_FALSE(query_value<std::string>(db(), "SELECT ids FROM pause_view"));
}

TEST_F(LibraryFunctions, UpkeepNotesEachWrittenRowOnceAndAgainAfterItsIdsAreTaken) {
  (void)take_touched_ids(db());
  // An insert fires the index and the sort-key triggers, a tag link one more.
  add_bookmark(5, "Five", "https://five.example/");
  ASSERT_TRUE(execute(db(), "INSERT INTO tags (uid, name, created_at) VALUES ('t1', 'tag', 't')"));
  ASSERT_TRUE(execute(db(), "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT 5, id FROM tags"));
  add_bookmark(6, "Six", "https://six.example/");
  EXPECT_EQ(take_touched_ids(db()), (std::vector<std::int64_t>{5, 6}));
  // The same row written after its id was taken is noted again, paused or not.
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET title = 'Six again' WHERE id = 6"));
  EXPECT_EQ(take_touched_ids(db()), (std::vector<std::int64_t>{6}));
  ASSERT_TRUE(index_control(db(), true));
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET title = 'Six once more' WHERE id = 6"));
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET title = 'Five again' WHERE id = 5"));
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET title = 'Six at last' WHERE id = 6"));
  // Unlike the pause's list, this one keeps the order of writing and drops only repeats that
  // follow each other, so 6, 5, 6 stays as it is. Taking it leaves the pause's own list alone,
  // which still yields 5 and 6.
  EXPECT_EQ(take_touched_ids(db()), (std::vector<std::int64_t>{6, 5, 6}));
  EXPECT_EQ(index_control(db(), false), (std::vector<std::int64_t>{5, 6}));
}

TEST_F(LibraryFunctions, PauseGuardResumesOnEveryExitPath) {
  // The guard is a local of the lambda, so the early return at the failing insert destroys it and
  // ends the pause without a call to resume().
  const auto bulk_work_that_fails = [&]() -> std::expected<void, DbError> {
    auto pause = TRY(IndexPauseGuard::pause(db()));
    TRY(execute(db(), "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
                      "VALUES ('u1', 'https://a.example/', 'A', 'a.example', 't', 't')"));
    TRY(execute(db(), "INSERT INTO bookmarks (uid) VALUES ('u2')")); // NOT NULL fails here
    return {};
  };
  EXPECT_FALSE(bulk_work_that_fails());
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT zq_index_now(1)"), 1);

  auto pause = IndexPauseGuard::pause(db());
  ASSERT_TRUE(pause);
  add_bookmark(20, "Twenty", "https://twenty.example/");
  // The bookmark stored in the failed run above is not in this list: a pause hands over only the
  // ids gathered since it began.
  EXPECT_EQ(pause->resume(), (std::vector<std::int64_t>{20}));
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT zq_index_now(1)"), 1);
}

TEST_F(LibraryFunctions, IdSetAnswersOnlyForABoundSet) {
  // Building the set sorts the ids, removes the second 3 and leaves out the negative -4.
  const IdSet set({70, 3, -4, 3, 200});
  EXPECT_EQ(set.ids(), (std::vector<std::int64_t>{3, 70, 200}));
  // The probes sit around the edges: 4 lies between members, 201 just past the largest, -4 was
  // left out when the set was built, and the text '3' does not count as the number 3.
  auto statement = db().prepare("SELECT zq_in_id_set(?1, 3), zq_in_id_set(?1, 4), zq_in_id_set(?1, 200), "
                                "zq_in_id_set(?1, 201), zq_in_id_set(?1, -4), zq_in_id_set(?1, '3')");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(bind_id_set(*statement, 1, set));
  ASSERT_TRUE(statement->step());
  std::vector<std::int64_t> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(*statement->row().get<std::int64_t>(i));
  EXPECT_EQ(answers, (std::vector<std::int64_t>{1, 0, 1, 0, 0, 0}));
  // SQL text cannot make a set: any other value holds nothing.
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT zq_in_id_set(x'0300000000000000', 3) + zq_in_id_set(3, 3)"), 0);
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT zq_in_id_set(NULL, 3)"), 0);
}

TEST_F(LibraryFunctions, SpareIdListComesBackEmptyWithTheLargestRoom) {
  EXPECT_EQ(take_spare_ids(db()).capacity(), 0U);
  // All 5,000 entries collapse to one id, but the vector keeps the room it was made with, and that
  // room is what gets passed on.
  IdSet set(std::vector<std::int64_t>(5000, 9));
  std::vector<std::int64_t> released = set.release_ids();
  EXPECT_EQ(released, std::vector<std::int64_t>{9});
  EXPECT_FALSE(set.contains(9));
  EXPECT_EQ(set.size(), 0U);
  keep_spare_ids(db(), std::move(released));
  // A list with less room leaves the kept one in place.
  keep_spare_ids(db(), std::vector<std::int64_t>{1, 2});
  // The larger list comes back emptied, so a caller can put 5,000 ids into it without a new
  // allocation.
  const std::vector<std::int64_t> spare = take_spare_ids(db());
  EXPECT_TRUE(spare.empty());
  EXPECT_GE(spare.capacity(), 5000U);
  // Taken means gone until one is kept again.
  EXPECT_EQ(take_spare_ids(db()).capacity(), 0U);
}

TEST(FeedMatch, FoldsNeedleAndValues) {
  auto opened = Connection::open_in_memory();
  ASSERT_TRUE(opened);
  Connection& feeds = *opened;
  ASSERT_TRUE(library_db::register_feed_match(feeds));
  // Where zq_contains fails the statement on invalid UTF-8, this function still finds 'ab' behind
  // the bad byte.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"zq_feed_match('ab', NULL, 5, 'xAB')", 1},
      {"zq_feed_match('ab')", 0},
      {"zq_feed_match('Ёж', 'ежи')", 1},
      {"zq_feed_match('ab', CAST(x'ff616200' AS TEXT))", 1}, // bad bytes are replaced, not refused
      {"zq_feed_match('ab', 'a b')", 0},
  };
  for (const auto& [expression, expected] : cases)
    EXPECT_EQ(query_value<std::int64_t>(feeds, std::string("SELECT ") + expression), expected) << expression;
  // The leniency covers the values only: a needle that is not text still fails the statement, with
  // the function's name in the message.
  auto refused = query_value<std::int64_t>(feeds, "SELECT zq_feed_match(1, 'x')");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("zq_feed_match"), std::string::npos);
}

} // namespace
} // namespace tessalytack::db
