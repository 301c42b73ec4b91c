// Pausing the index upkeep for a batch of writes, and rebuilding the index, on real library files.
#include "library/search/search_index.hpp"

#include "db/transaction.hpp"

#include "store_library.hpp"
#include "support/must.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tessalytack::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SearchIndex : public testing::StoreLibrary {
protected:
  // The index rows that differ from what the bookmarks say now, in either direction, plus the
  // bookmarks whose keys are not the ones their title and domain give.
  std::int64_t stale() {
    testing::expect_search_indexes_sound(db());
    return testing::stale_search_rows(db()) + count("SELECT count(*) FROM bookmarks WHERE title_key IS NOT "
                                                    "zq_sort_key(title) OR site_key IS NOT zq_site_key(domain)");
  }
  std::vector<std::int64_t> matching(const std::string& word, const char* index = "bookmarks_search") {
    return MUST(db::query_rows(db(), fmt::format("SELECT rowid FROM {0} WHERE {0} MATCH ?1 ORDER BY rowid", index),
                               db::column<std::int64_t>(0), fmt::format("\"{}\"", word)));
  }
  // The bookmarks with a tag whose name holds the word.
  std::vector<std::int64_t> tagged(const std::string& word) {
    return MUST(db::query_rows(db(),
                               "SELECT DISTINCT bt.bookmark_id FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = "
                               "g.rowid WHERE tags_search MATCH ?1 ORDER BY 1",
                               db::column<std::int64_t>(0), fmt::format("\"{}\"", word)));
  }
  void link(std::int64_t bookmark, const std::string& tag) {
    MUST(
        db::execute(db(), "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?1, 't') ON CONFLICT DO NOTHING", tag));
    MUST(db::execute(db(), "INSERT INTO bookmark_tags SELECT ?1, id FROM tags WHERE name = ?2", bookmark, tag));
  }
  bool paused() { return count("SELECT zq_index_now(0)") == 0; }
};

// The index reads its texts from the rows, so a bookmark it holds must leave it with the very
// texts it went in with: every mix of writes during a pause is checked against FTS5's own check.
TEST_F(SearchIndex, WritesDuringAPauseAllReachTheIndexAtItsEnd) {
  const auto kept = add_row("https://kept.example/", "Kept", "t");
  const auto dropped = add_row("https://dropped.example/", "Dropped", "t");
  const auto edited = add_row("https://edited.example/", "Edited", "t");
  const auto edited_gone = add_row("https://edited-gone.example/", "Edited then gone", "t");
  auto transaction = MUST(db::Transaction::begin(db(), db::TransactionBehavior::Deferred));
  auto pause = MUST(pause_indexing(db()));
  const auto added = add_row("https://added.example/", "Added once", "t");
  run(fmt::format("UPDATE bookmarks SET title = 'Added twice' WHERE id = {0};"
                  "UPDATE bookmarks SET title = 'Added thrice', domain = 'added.example' WHERE id = {0};"
                  "UPDATE bookmarks SET notes = 'kept notes' WHERE id = {1};"
                  "DELETE FROM bookmarks WHERE id = {2};"
                  "UPDATE bookmarks SET title = 'Edited ёж' WHERE id = {3};"
                  "UPDATE bookmarks SET description = 'second edit', title = 'Edited last' WHERE id = {3};"
                  "UPDATE bookmarks SET notes = 'soon gone' WHERE id = {4}; DELETE FROM bookmarks WHERE id = {4};",
                  added, kept, dropped, edited, edited_gone));
  const auto gone = add_row("https://gone.example/", "Gone", "t");
  run(fmt::format("UPDATE bookmarks SET title = 'Gone again' WHERE id = {0}; DELETE FROM bookmarks WHERE id = {0};",
                  gone));
  EXPECT_GT(testing::stale_search_rows(db()), 0);
  ASSERT_TRUE(reindex_skipped(pause));
  ASSERT_TRUE(transaction.commit());

  EXPECT_EQ(stale(), 0);
  EXPECT_FALSE(paused());
  EXPECT_THAT(matching("thrice"), ElementsAre(added));
  EXPECT_THAT(matching("twice"), IsEmpty());
  EXPECT_THAT(matching("kept notes"), ElementsAre(kept));
  EXPECT_THAT(matching("Gone"), IsEmpty());
  EXPECT_THAT(matching("Dropped"), IsEmpty());
  EXPECT_THAT(matching("Edited last"), ElementsAre(edited));
  EXPECT_THAT(matching("second edit"), ElementsAre(edited));
  EXPECT_THAT(matching("ёж"), IsEmpty());
  EXPECT_THAT(matching("soon gone"), IsEmpty());
}

// An unbroken run of ids and a list with gaps, in any order, re-index exactly the bookmarks named.
TEST_F(SearchIndex, AReindexTakesExactlyTheNamedBookmarks) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i)
    ids.push_back(add_row(fmt::format("https://r{}.example/", i), "Before", "t"));
  const std::vector<std::vector<std::int64_t>> cases = {
      {ids[1], ids[2], ids[3]}, {ids[0], ids[2], ids[4]}, {ids[3], ids[1]}, {ids[2]}};
  for (const auto& named : cases) {
    auto transaction = MUST(db::Transaction::begin(db(), db::TransactionBehavior::Deferred));
    {
      auto pause = MUST(pause_indexing(db()));
      run("UPDATE bookmarks SET title = 'After'");
      ASSERT_TRUE(reindex_bookmarks(db(), named));
    }
    std::vector<std::int64_t> sorted = named;
    std::ranges::sort(sorted);
    EXPECT_EQ(matching("After"), sorted) << ::testing::PrintToString(named);
    // The old texts left the index with the writes; the bookmarks not named wait for theirs.
    EXPECT_THAT(matching("Before"), IsEmpty());
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search_docsize"), std::ssize(named));
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title_key IS NOT zq_sort_key(title)"),
              std::ssize(ids) - std::ssize(named));
    ASSERT_TRUE(transaction.rollback());
  }
}

TEST_F(SearchIndex, AFailedBatchLeavesNothingPausedAndTheIndexAsTheRows) {
  add_row("https://a.example/", "Alpha", "t");
  const auto batch = [&]() -> std::expected<void, db::DbError> {
    auto transaction = TRY(db::Transaction::begin(db(), db::TransactionBehavior::Deferred));
    auto pause = TRY(pause_indexing(db()));
    TRY(db::execute(db(), "UPDATE bookmarks SET title = 'Changed'"));
    TRY(db::execute(db(), "INSERT INTO bookmarks (uid) VALUES ('no title')"));
    TRY(reindex_skipped(pause));
    return transaction.commit();
  };
  EXPECT_FALSE(batch());
  EXPECT_FALSE(paused());
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(matching("Alpha"), ElementsAre(1));
  // The next write is kept up at once again.
  run("UPDATE bookmarks SET title = 'Omega'");
  EXPECT_THAT(matching("Omega"), ElementsAre(1));
}

TEST_F(SearchIndex, ASecondPauseKeepsWhatTheFirstHadSkipped) {
  auto transaction = MUST(db::Transaction::begin(db(), db::TransactionBehavior::Deferred));
  auto outer = MUST(pause_indexing(db()));
  const auto first = add_row("https://first.example/", "First", "t");
  {
    auto inner = MUST(pause_indexing(db()));
    add_row("https://second.example/", "Second", "t");
    ASSERT_TRUE(reindex_skipped(inner));
  }
  add_row("https://third.example/", "Third", "t");
  ASSERT_TRUE(reindex_skipped(outer));
  ASSERT_TRUE(transaction.commit());
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(matching("First"), ElementsAre(first));

  // An inner pause dropped on failure forgets only its own rows.
  auto again = MUST(pause_indexing(db()));
  const auto fourth = add_row("https://fourth.example/", "Fourth", "t");
  { auto failed = MUST(pause_indexing(db())); }
  EXPECT_THAT(matching("Fourth"), ElementsAre(fourth));
  ASSERT_TRUE(reindex_skipped(again));
  EXPECT_EQ(stale(), 0);
}

// The tag names have an index of their own, one row per tag: links and unlinks leave it alone,
// renames and deletions of tags keep it equal to the names, paused or not.
TEST_F(SearchIndex, TagNamesFollowEveryLinkRenameAndDeletion) {
  const auto first = add_row("https://first.example/", "First", "t");
  const auto second = add_row("https://second.example/", "Second", "t");
  link(first, "harbour");
  link(first, "Ёлка");
  link(second, "harbour");
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(tagged("harbour"), ElementsAre(first, second));
  EXPECT_THAT(tagged("елк"), ElementsAre(first)); // ё written е
  EXPECT_THAT(matching("harbour"), IsEmpty());    // the texts' index holds no tag names

  run("UPDATE tags SET name = 'quayside' WHERE name = 'harbour'");
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(tagged("harbour"), IsEmpty());
  EXPECT_THAT(tagged("quayside"), ElementsAre(first, second));

  {
    auto transaction = MUST(db::Transaction::begin(db(), db::TransactionBehavior::Deferred));
    auto pause = MUST(pause_indexing(db()));
    run(fmt::format("DELETE FROM bookmark_tags WHERE bookmark_id = {};", second));
    link(second, "dock");
    run("UPDATE tags SET name = 'pier' WHERE name = 'quayside'"); // never paused
    EXPECT_THAT(tagged("pier"), ElementsAre(first));
    ASSERT_TRUE(reindex_skipped(pause, SortKeys::Keep));
    ASSERT_TRUE(transaction.commit());
  }
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(tagged("dock"), ElementsAre(second));
  EXPECT_THAT(tagged("pier"), ElementsAre(first));

  run(fmt::format("DELETE FROM bookmarks WHERE id = {};", first));
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(tagged("pier"), IsEmpty());
  run(fmt::format("DELETE FROM bookmark_tags WHERE bookmark_id = {};", second));
  EXPECT_THAT(tagged("dock"), IsEmpty());
  run("DELETE FROM tags WHERE name = 'dock'");
  EXPECT_EQ(count("SELECT count(*) FROM tags_search"), 2);
  EXPECT_EQ(stale(), 0);
}

TEST_F(SearchIndex, RebuildRefillsTheWholeIndex) {
  EXPECT_EQ(rebuild_search_table(db()), 0);
  add_row("https://a.example/", "Alpha", "t");
  add_row("https://b.example/", "Beta", "t");
  link(2, "label");
  run("UPDATE bookmarks SET deleted_at = 't' WHERE id = 2;"
      "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('delete-all');"
      "INSERT INTO bookmarks_search (rowid, title) VALUES (99, 'stray');"
      "DELETE FROM tags_search; INSERT INTO tags_search (rowid, name) VALUES (98, 'stray')");
  EXPECT_EQ(rebuild_search_table(db()), 2);
  EXPECT_EQ(stale(), 0);
  EXPECT_THAT(matching("Beta"), ElementsAre(2));
  EXPECT_THAT(tagged("label"), ElementsAre(2));
  EXPECT_THAT(matching("stray"), IsEmpty());
  EXPECT_THAT(tagged("stray"), IsEmpty());
}

} // namespace
} // namespace tessalytack::library
