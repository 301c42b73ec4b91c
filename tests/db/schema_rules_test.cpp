// What the library schema itself enforces and keeps up to date, on a real file.
#include "db/index_pause.hpp"
#include "db/rows.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessalytack::db {
namespace {

// Runs plain SQL against a newly made library file and checks what the schema does in response:
// which index rows appear, change or go, and which statements are refused. SetUp stores two
// collections and two tags under fixed ids, which the tests then name in their own SQL. A test
// adds bookmarks through add_bookmark, changes rows directly, and reads the result back through
// found, tagged and search_row. The fixture is built anew for each test, so no rows carry over
// from one to the next.
class SchemaRules : public ::testing::Test {
protected:
  void SetUp() override {
    connection_.emplace(testing::open_fresh_library(dir_ / "tessalytack.db"));
    ASSERT_TRUE(db().execute_batch(R"sql(
      INSERT INTO collections (id, uid, name, created_at) VALUES (1, 'c1', 'Reading', 't'), (2, 'c2', 'Child', 't');
      UPDATE collections SET parent_id = 1 WHERE id = 2;
      INSERT INTO tags (id, uid, name, created_at) VALUES (1, 't1', 'rust', 't'), (2, 't2', 'tools', 't');
    )sql"));
  }
  // Valid only once SetUp has filled connection_, since the optional is dereferenced without a
  // check.
  Connection& db() { return *connection_; }

  // The uid is derived from the id (7 gives "b7"), so distinct ids are enough to keep uids apart.
  // The domain is computed in SQL from the same bound url, and a missing collection is stored as
  // NULL. The error is returned, not asserted, so that the caller decides what a refusal means.
  std::expected<std::int64_t, DbError> add_bookmark(std::int64_t id, const std::string& url, const std::string& title,
                                                    std::optional<std::int64_t> collection = std::nullopt) {
    return execute(db(),
                   "INSERT INTO bookmarks (id, uid, url, title, domain, collection_id, created_at, updated_at) "
                   "VALUES (?1, ?2, ?3, ?4, zq_domain(?3), ?5, 't', 't')",
                   id, fmt::format("b{}", id), url, title, collection);
  }
  // The ids the full-text table finds for a trigram query.
  std::vector<std::int64_t> found(const std::string& query, std::string_view index = "bookmarks_search") {
    // A table name cannot be a bound parameter, so it is formatted into the text at both places,
    // while the query itself is bound. The trigram index matches pieces of three characters or
    // more; a shorter query finds nothing.
    auto ids = query_rows(db(), fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", index),
                          column<std::int64_t>(0), query);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // good result. The test then goes on with an empty list.
    EXPECT_TRUE(ids) << query << ": " << ids.error().message;
    return ids ? *ids : std::vector<std::int64_t>{};
  }
  // The bookmarks with a tag whose name the tag index finds for a trigram query.
  std::vector<std::int64_t> tagged(const std::string& query) {
    // The rowid of tags_search is the tag id, which is what the join relies on. DISTINCT keeps a
    // bookmark from showing up twice when two of its tags match.
    auto ids =
        query_rows(db(),
                   "SELECT DISTINCT bt.bookmark_id FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                   "WHERE tags_search MATCH ?1 ORDER BY 1",
                   column<std::int64_t>(0), query);
    EXPECT_TRUE(ids) << query << ": " << ids.error().message;
    return ids ? *ids : std::vector<std::int64_t>{};
  }
  // The bookmark's texts as the text index reads them and its tag names as the tag index holds
  // them ("" for no tags); the index must agree with the texts it reads.
  std::vector<std::string> search_row(std::int64_t id) {
    // With a non-zero rank FTS5 compares the index with its external content table as well,
    // instead of checking only the index's own structures. A text changed without its index entry
    // therefore fails here.
    EXPECT_TRUE(
        db().execute_batch("INSERT INTO bookmarks_search (bookmarks_search, rank) VALUES ('integrity-check', 1)"));
    auto row = query_optional(
        db(),
        "SELECT s.title, s.url, s.domain, s.description, s.notes,"
        " coalesce((SELECT group_concat(g.name, ' ') FROM bookmark_tags bt JOIN tags_search g ON g.rowid = bt.tag_id"
        " WHERE bt.bookmark_id = s.rowid), '')"
        " FROM bookmarks_search s WHERE s.rowid = ?1",
        [](const Row& r) -> std::expected<std::vector<std::string>, DbError> {
          std::vector<std::string> columns;
          // The bound must equal the number of selected columns: five texts and the joined tag
          // names. Tests rely on this order, taking the title with front() and the tags with
          // back().
          for (int i = 0; i < 6; ++i)
            columns.push_back(TRY(r.get<std::string>(i)));
          return columns;
        },
        id);
    EXPECT_TRUE(row);
    // Two levels are checked: the query may fail, or succeed without finding a row. Both give an
    // empty vector.
    return row && *row ? **row : std::vector<std::string>{};
  }

  // Declared before connection_ so that it is destroyed after it: members go in reverse order, and
  // the database is closed first.
  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(SchemaRules, BareBookmarkIsIndexedWithEmptyTextsAndFound) {
  ASSERT_TRUE(add_bookmark(1, "https://www.rust-lang.org/learn", "The Book"));
  EXPECT_EQ(search_row(1),
            (std::vector<std::string>{"The Book", "https://www.rust-lang.org/learn", "rust-lang.org", "", "", ""}));
  EXPECT_EQ(found("title:book"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(found("url:learn"), (std::vector<std::int64_t>{1}));
  // The quotes are needed because a dot is not allowed in a bare FTS5 word. "ang.o" lies across
  // the dot of rust-lang.org, so this shows that matching works inside the text and not by whole
  // words.
  EXPECT_EQ(found("domain:\"ang.o\""), (std::vector<std::int64_t>{1}));
  // The sort keys came with the insert.
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT title_key = zq_sort_key('The Book') AND "
                                            "site_key = zq_site_key('rust-lang.org') FROM bookmarks WHERE id = 1"),
            1);
}

TEST_F(SchemaRules, LetterYoIsIndexedAsYe) {
  ASSERT_TRUE(add_bookmark(1, "https://a.example/", "ёлка"));
  ASSERT_TRUE(add_bookmark(2, "https://b.example/", "Ёж"));
  // Only the letter is replaced; its case stays, so "Ёж" becomes "Еж". That title is too short for
  // a trigram query, which is why it is checked through its text alone.
  EXPECT_EQ(search_row(1).front(), "елка");
  EXPECT_EQ(search_row(2).front(), "Еж");
  EXPECT_EQ(found("елк"), (std::vector<std::int64_t>{1}));
  // A tag name is written the same way.
  ASSERT_TRUE(db().execute_batch("UPDATE tags SET name = 'ёжики' WHERE id = 1; "
                                 "INSERT INTO bookmark_tags VALUES (1, 1);"));
  EXPECT_EQ(search_row(1).back(), "ежики");
}

TEST_F(SchemaRules, TagLinksAndRenamesReindexEvenWhilePaused) {
  ASSERT_TRUE(add_bookmark(1, "https://a.example/", "Alpha"));
  ASSERT_TRUE(add_bookmark(2, "https://b.example/", "Beta"));
  ASSERT_TRUE(db().execute_batch("INSERT INTO bookmark_tags VALUES (1, 1), (1, 2), (2, 1);"));
  // group_concat promises no order here, so "rust tools" and "tools rust" are both right and only
  // the length is compared.
  EXPECT_EQ(search_row(1).back().size(), std::string("rust tools").size());
  EXPECT_EQ(tagged("rust"), (std::vector<std::int64_t>{1, 2}));
  // Tag names live in their own index; the bookmarks' text index must not find them.
  EXPECT_EQ(found("rust"), (std::vector<std::int64_t>{}));

  auto pause = IndexPauseGuard::pause(db());
  ASSERT_TRUE(pause);
  // The rename is made and looked up while the guard still holds the pause, so the new name cannot
  // owe its place in the index to resume().
  ASSERT_TRUE(execute(db(), "UPDATE tags SET name = 'ferrous' WHERE id = 1"));
  EXPECT_EQ(tagged("ferrous"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(tagged("rust"), (std::vector<std::int64_t>{}));
  EXPECT_EQ(pause->resume(), (std::vector<std::int64_t>{}));

  // Bookmark 2 had no other tag. The name stays in the tag index, and the join on bookmark_tags is
  // what drops the bookmark from the result.
  ASSERT_TRUE(execute(db(), "DELETE FROM bookmark_tags WHERE bookmark_id = 2 AND tag_id = 1"));
  EXPECT_EQ(tagged("ferrous"), (std::vector<std::int64_t>{1}));
}

// Bookmark 1 has a row in each dependent table, while bookmark 2 shares its collection and
// outlives it, to show the reference being cleared. The text index is asked through its docsize
// shadow table, where FTS5 keeps one row per indexed row.
TEST_F(SchemaRules, DeletesCascadeOrLetGo) {
  ASSERT_TRUE(add_bookmark(1, "https://a.example/", "Alpha", 1));
  ASSERT_TRUE(db().execute_batch(R"sql(
    INSERT INTO bookmark_tags VALUES (1, 1), (1, 2);
    INSERT INTO link_checks (bookmark_id, url, checked_at, outcome) VALUES (1, 'https://a.example/', 't', 'ok');
    INSERT INTO offline_copies VALUES (1, 't', 'https://a.example/', 10, 0, 2);
  )sql"));
  ASSERT_TRUE(add_bookmark(2, "https://b.example/", "Beta", 1));

  ASSERT_TRUE(execute(db(), "DELETE FROM bookmarks WHERE id = 1"));
  for (const char* table : {"bookmark_tags", "link_checks", "offline_copies"})
    EXPECT_EQ(query_value<std::int64_t>(db(), fmt::format("SELECT count(*) FROM {}", table)), 0) << table;
  // The bookmark left the text index; its tags stay, and so do their names in theirs.
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM bookmarks_search_docsize WHERE id = 1"), 0);
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM tags_search"), 2);

  ASSERT_TRUE(execute(db(), "DELETE FROM collections WHERE id = 1"));
  // A failed query turns into -1, which differs from nullopt, so an error cannot pass for the
  // expected NULL.
  EXPECT_EQ(query_value<std::optional<std::int64_t>>(db(), "SELECT collection_id FROM bookmarks WHERE id = 2")
                .value_or(std::optional<std::int64_t>(-1)),
            std::nullopt);
  EXPECT_EQ(query_value<std::optional<std::int64_t>>(db(), "SELECT parent_id FROM collections WHERE id = 2")
                .value_or(std::optional<std::int64_t>(-1)),
            std::nullopt);
}

TEST_F(SchemaRules, ConstraintsRefuseWhatTheLibraryCannotHold) {
  ASSERT_TRUE(add_bookmark(1, "https://a.example/", "Alpha"));
  // Puts the bookmark in the trash but leaves its row, so its address can still clash below.
  ASSERT_TRUE(execute(db(), "UPDATE bookmarks SET deleted_at = 't' WHERE id = 1"));
  // Each statement should break one rule only, or it could be refused for the wrong reason. The
  // repeated address, for example, comes with the unused uid 'b9'.
  const char* refused[] = {
      // A name is unique across the whole library, whatever the parent.
      "INSERT INTO collections (uid, name, created_at, parent_id) VALUES ('c3', 'Reading', 't', 2)",
      "INSERT INTO tags (uid, name, created_at) VALUES ('t3', 'rust', 't')",
      // An address in the trash is still taken.
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) "
      "VALUES ('b9', 'https://a.example/', 'Again', 'a.example', 't', 't')",
      "UPDATE bookmarks SET reading_progress = 1.5 WHERE id = 1",
      "UPDATE bookmarks SET reading_progress = -0.1 WHERE id = 1",
      "UPDATE bookmarks SET source = x'01' WHERE id = 1",
      "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('x', 'list', 't', 't')",
      "INSERT INTO link_checks (bookmark_id, url, checked_at, outcome) VALUES (1, 'u', 't', 'broken')",
      "INSERT INTO feeds (uid, url, destination, created_at, updated_at) VALUES ('f', 'u', x'01', 't', 't')",
      "INSERT INTO bookmark_tags VALUES (1, 99)",
  };
  for (const char* sql : refused) {
    auto result = execute(db(), sql);
    ASSERT_FALSE(result) << sql;
    // The primary code is the low byte of SQLite's extended code, so one number covers every kind
    // of rule: UNIQUE 2067, CHECK 275 and FOREIGN KEY 787 all leave 19 when taken modulo 256.
    EXPECT_EQ(result.error().primary_code(), 19) << sql << ": " << result.error().message; // SQLITE_CONSTRAINT
  }
  // The near side of the same rules: progress may be exactly 1 although 1.5 is refused, and source
  // takes free text or NULL although a blob is refused.
  const char* accepted[] = {
      "UPDATE bookmarks SET reading_progress = 1 WHERE id = 1",
      "UPDATE bookmarks SET source = 'anything at all' WHERE id = 1",
      "UPDATE bookmarks SET source = NULL WHERE id = 1",
      "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('f1', 'feed', 't', 't')",
  };
  for (const char* sql : accepted)
    EXPECT_TRUE(execute(db(), sql)) << sql;
}

TEST_F(SchemaRules, ConnectionWithoutFunctionsReadsButCannotWrite) {
  ASSERT_TRUE(add_bookmark(1, "https://a.example/", "Alpha"));
  auto plain = Connection::open(dir_ / "tessalytack.db", OpenMode::ReadWrite);
  ASSERT_TRUE(plain);
  EXPECT_EQ(query_value<std::string>(*plain, "SELECT title FROM bookmarks"), "Alpha");
  // The statement names no function itself; the one reported missing is called by the schema when
  // a title changes.
  auto write = execute(*plain, "UPDATE bookmarks SET title = 'B' WHERE id = 1");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().message.find("no such function"), std::string::npos) << write.error().message;
}

} // namespace
} // namespace tessalytack::db
