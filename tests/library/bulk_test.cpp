/*
 * Checks bulk_update, which applies one change to many bookmarks, and the undo of its command. The
 * tests add rows in chosen states, run a change over their ids, and compare the rows written with
 * the result's counts and with the journal. A row is written only if the change matters to it, and
 * a change that writes nothing gives no command. Failures must leave the library as it was, and
 * undo must restore each bookmark's own earlier fields, along with the indexes and the search
 * rows.
 */
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/bulk.hpp"

#include "library/edits_fixture.hpp"
#include "library/undo/undo.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace tessalytack::library {
namespace {

class Bulk : public testing::EditsLibrary {};

TEST_F(Bulk, OnlyRowsTheChangeMattersToAreWritten) {
  const std::int64_t work = add_collection("Work");
  const std::string in_work = "collection_id=" + std::to_string(work);
  // The SQL assignments that put a bookmark into its starting state, and whether the case's change
  // should write it.
  struct Row {
    std::string set;
    bool written;
  };
  struct Case {
    const char* name;
    records::BulkChange change;
    std::vector<Row> rows;
  };
  const std::string trashed = "deleted_at='2024-02-01T00:00:00.000Z'";
  const std::string reading = "reading_at='2024-01-02T00:00:00.000Z'";
  // An empty state is a live, triaged bookmark without a collection. Being in place already is not
  // enough for a move or a favorite to pass a row by: one that is in the collection or a favorite
  // but has triaged_at NULL is still written. Likewise, unread writes a row that has only reading
  // progress, and finish passes by a reading row that already has a read_at.
  const Case cases[] = {
      {"move",
       records::BulkMove{work},
       {{in_work, false}, {in_work + ", triaged_at=NULL", true}, {"", true}, {trashed, false}}},
      {"move out", records::BulkMove{}, {{"", false}, {in_work, true}}},
      {"favorite",
       records::BulkFavorite{true},
       {{"is_favorite=1", false}, {"is_favorite=1, triaged_at=NULL", true}, {"", true}, {trashed, false}}},
      {"unfavorite", records::BulkFavorite{false}, {{"is_favorite=1", true}, {"", false}}},
      {"trash", records::BulkTrash{}, {{"", true}, {trashed, false}}},
      {"restore", records::BulkRestore{}, {{"", false}, {trashed, true}}},
      {"to reading", records::BulkReading{true}, {{"", true}, {reading, false}, {trashed, false}}},
      {"from reading", records::BulkReading{false}, {{"", false}, {reading, true}}},
      {"read", records::BulkRead{true}, {{"", true}, {"read_at='2024-01-03T00:00:00.000Z'", false}}},
      {"unread",
       records::BulkRead{false},
       {{"", false}, {"reading_progress=0.3", true}, {"read_at='2024-01-03T00:00:00.000Z'", true}}},
      {"finish",
       records::BulkFinish{},
       {{"", false}, {reading, true}, {reading + ", read_at='2024-01-03T00:00:00.000Z'", false}}},
      {"tag", records::BulkTag{"  Read   LATER "}, {{"", true}, {trashed, false}}},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> ids;
    for (const auto& row : c.rows)
      ids.push_back(add(fresh_url(), "T", row.set));
    // An id given twice counts once; an id without a row not at all.
    std::vector<std::int64_t> given = ids;
    // Were the repeated id applied twice, its row could reach revision 3, or the counts would
    // exceed the rows written.
    given.push_back(ids.front());
    given.push_back(999'999);
    const auto updated = MUST(bulk_update(journal(), db(), given, c.change));
    std::size_t written = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const records::Bookmark now = get(ids[i]);
      // A new row has revision 1 and a single write makes it 2, so this catches both a missing
      // write and a double one.
      EXPECT_EQ(now.revision, c.rows[i].written ? 2 : 1) << c.name << " row " << i;
      EXPECT_EQ(now.updated_at != "2024-01-01T00:00:00.000Z", c.rows[i].written) << c.name << " row " << i;
      written += c.rows[i].written;
    }
    // Three reports of the same change must agree with the rows themselves: the number changed,
    // the list of changed bookmarks, and a command that exists only if something was written.
    EXPECT_EQ(updated.result.changed, written) << c.name;
    EXPECT_EQ(updated.changed.size(), written) << c.name;
    EXPECT_EQ(updated.result.command.has_value(), written > 0) << c.name;
  }
  // The tag was given with outer spaces, a run of inner ones and capitals; it is stored trimmed,
  // collapsed and in lower case.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name='read later'"), 1);
}

// Only a read_at marks a bookmark as read. With one, going back to reading clears it and sets the
// progress to 0; without one, the progress of 0.4 is kept, so a half-read page stays where it was.
TEST_F(Bulk, ReadingStartsAgainOnlyForWhatWasRead) {
  const std::int64_t was_read = add(fresh_url(), "T", "read_at='2024-01-03T00:00:00.000Z', reading_progress=0.4");
  const std::int64_t partly = add(fresh_url(), "T", "reading_progress=0.4");
  const std::int64_t ids[] = {was_read, partly};
  MUST(bulk_update(journal(), db(), ids, records::BulkReading{true}));
  EXPECT_EQ(get(was_read).read_at, std::nullopt);
  EXPECT_EQ(get(was_read).reading_progress, 0);
  EXPECT_EQ(get(partly).reading_progress, 0.4);
  EXPECT_TRUE(get(partly).reading_at.has_value());
}

// The same two ids give a count of 1 each time, but for different rows: favorite works on the live
// one, restore on the trashed one.
TEST_F(Bulk, CountsTheStateTheChangeWorksOn) {
  const std::int64_t live = add(fresh_url());
  const std::int64_t trashed = add(fresh_url(), "T", "deleted_at='2024-02-01T00:00:00.000Z'");
  const std::int64_t ids[] = {live, trashed};
  EXPECT_EQ(MUST(bulk_update(journal(), db(), ids, records::BulkFavorite{true})).result.count, 1u);
  EXPECT_EQ(MUST(bulk_update(journal(), db(), ids, records::BulkRestore{})).result.count, 1u);
}

TEST_F(Bulk, NamesAreCheckedAndCleaned) {
  const std::int64_t id = add(fresh_url());
  // U+3000 is the ideographic space, so trimming must go beyond ASCII blanks for this name to
  // count as empty.
  const auto empty_tag = bulk_update(journal(), db(), std::span(&id, 1), records::BulkTag{" \u3000 "});
  ASSERT_FALSE(empty_tag);
  EXPECT_EQ(empty_tag.error().refusal, BulkRefusal::EmptyTag);
  const auto empty_name = bulk_update(journal(), db(), std::span(&id, 1), records::BulkNewCollection{"  "});
  ASSERT_FALSE(empty_name);
  EXPECT_EQ(empty_name.error().refusal, BulkRefusal::EmptyCollectionName);

  // Not empty when trimmed, empty when cleaned: no error, nothing written.
  const auto control = MUST(bulk_update(journal(), db(), std::span(&id, 1), records::BulkTag{"\x01\x02"}));
  EXPECT_EQ(records::to_json_text(control.result), R"({"count":0,"changed":0,"command":null,"collection":null})");

  // A name nobody has yet, on trashed bookmarks only, makes no tag.
  const std::int64_t trashed = add(fresh_url(), "T", "deleted_at='2024-02-01T00:00:00.000Z'");
  MUST(bulk_update(journal(), db(), std::span(&trashed, 1), records::BulkTag{"unused"}));
  // Covers the refused and the cleaned-away names above as well: none of them left a tag row
  // behind.
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 0);
  EXPECT_EQ(get(id).revision, 1);
}

TEST_F(Bulk, NewCollectionGoesWithItsMove) {
  const std::int64_t id = add(fresh_url());
  const auto made = MUST(bulk_update(journal(), db(), std::span(&id, 1), records::BulkNewCollection{"  Fresh  "}));
  ASSERT_TRUE(made.result.collection);
  EXPECT_EQ(made.result.collection->name, "Fresh");
  EXPECT_EQ(get(id).collection_id, made.result.collection->id);

  // Without ids the collection is still made, but no bookmark changed, so there is no command to
  // undo.
  const auto none = MUST(bulk_update(journal(), db(), {}, records::BulkNewCollection{"Empty"}));
  EXPECT_TRUE(none.result.collection);
  EXPECT_EQ(none.result.command, std::nullopt);

  // A taken name leaves neither a collection nor a moved bookmark.
  const std::int64_t other = add(fresh_url());
  ASSERT_FALSE(bulk_update(journal(), db(), std::span(&other, 1), records::BulkNewCollection{"Fresh"}));
  EXPECT_EQ(get(other).collection_id, std::nullopt);
  // The two are Fresh and Empty, both made above.
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 2);

  // The move failing takes the new collection with it.
  run("CREATE TRIGGER refuse_moves BEFORE UPDATE OF collection_id ON bookmarks BEGIN SELECT RAISE(ABORT, 'no'); END");
  ASSERT_FALSE(bulk_update(journal(), db(), std::span(&other, 1), records::BulkNewCollection{"Doomed"}));
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE name='Doomed'"), 0);
}

// The bookmark starts untriaged so that a triage mark written along with the failed move would
// show. The failure arrives as a database error, and no journal entry may remain for it.
TEST_F(Bulk, MoveToAMissingCollectionWritesNothing) {
  const std::int64_t id = add(fresh_url(), "T", "triaged_at=NULL");
  const auto moved = bulk_update(journal(), db(), std::span(&id, 1), records::BulkMove{4242});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().database.code, 787);
  EXPECT_EQ(get(id).triaged_at, std::nullopt);
  EXPECT_TRUE(journal().entries().empty());
}

TEST_F(Bulk, ManyIdsInOneChange) {
  run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 100000) "
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, triaged_at) "
      "SELECT 'u' || i, 'https://example.org/' || i, 'T', 'example.org', '2024-01-01T00:00:00.000Z', "
      "'2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z' FROM n");
  // Names and SQL text of everything in the schema, in a fixed order. SQLite keeps NULL as the SQL
  // of its automatic indexes, and without the COALESCE the joined text would be NULL for them.
  const auto schema = [&] {
    return MUST(db::query_rows(db(), "SELECT name || ' ' || COALESCE(sql, '') FROM sqlite_schema ORDER BY name",
                               db::column<std::string>(0)));
  };
  const auto before = schema();
  std::vector<std::int64_t> ids(100'000);
  // Relies on the insert into an empty table having numbered its rows from 1 to 100000.
  std::iota(ids.begin(), ids.end(), 1);
  const auto trashed = MUST(bulk_update(journal(), db(), ids, records::BulkTrash{}));
  EXPECT_EQ(trashed.result.changed, 100'000u);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL"), 0);
  // A change of this size builds its indexes again: they must come back whole and the same.
  EXPECT_EQ(schema(), before);
  // INDEXED BY makes SQLite answer through the named index or fail, so the count shows what the
  // index holds and not merely what the table does.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_trash WHERE deleted_at IS NOT NULL"),
            100'000);
  // Every created_at here is later than the empty text, so that condition drops no row.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_order WHERE deleted_at IS NULL AND "
                  "created_at > ''"),
            0);
  const auto undone = MUST(undo_command(journal(), db(), trashed.result.command));
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(undone));
  // The undo is as large as the change itself, so the schema and both indexes are checked again,
  // now with the counts swapped.
  EXPECT_EQ(schema(), before);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_trash WHERE deleted_at IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_order WHERE deleted_at IS NULL AND "
                  "created_at > ''"),
            100'000);
  // This also compares each index with its table, which the counts above cannot do row by row.
  EXPECT_EQ(MUST(db::query_value<std::string>(db(), "PRAGMA integrity_check")), "ok");
}

// The journal's earlier state of a bulk change comes from the rows it picks: a tag goes again
// only where the change added it, and each bookmark gets back its own earlier fields.
TEST_F(Bulk, UndoPutsBackWhatEachBookmarkHadBefore) {
  const std::int64_t work = add_collection("Work");
  const std::int64_t home = add_collection("Home");
  const std::int64_t had_tag = add(fresh_url(), "T", "triaged_at=NULL");
  // The tags are not in alphabetical order, so the comparisons below also show that undo keeps
  // their order.
  ASSERT_TRUE(set_bookmark_tags(db(), had_tag, std::vector<std::string>{"quay", "old"}, "t"));
  const std::int64_t other_tags = add(fresh_url(), "T", "collection_id=" + std::to_string(work));
  ASSERT_TRUE(set_bookmark_tags(db(), other_tags, std::vector<std::string>{"zebra"}, "t"));
  const std::int64_t bare = add(fresh_url(), "T", "collection_id=" + std::to_string(home) + ", is_favorite=1");
  const std::int64_t ids[] = {bare, had_tag, other_tags};
  const auto tags_of = [&](std::int64_t id) { return get(id).tags.value_or(std::vector<std::string>{}); };

  const auto tagged = MUST(bulk_update(journal(), db(), ids, records::BulkTag{"Quay"}));
  // The bookmark that already had the tag counts as changed too, since it was still untriaged.
  EXPECT_EQ(tagged.result.changed, 3u);
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(MUST(undo_command(journal(), db(), tagged.result.command))));
  EXPECT_EQ(tags_of(had_tag), (std::vector<std::string>{"quay", "old"}));
  EXPECT_EQ(get(had_tag).triaged_at, std::nullopt);
  EXPECT_EQ(tags_of(other_tags), std::vector<std::string>{"zebra"});
  EXPECT_EQ(tags_of(bare), std::vector<std::string>{});

  // The three start from no collection, Work and Home, so putting them all back to one earlier
  // value could not pass.
  const auto moved = MUST(bulk_update(journal(), db(), ids, records::BulkMove{add_collection("Away")}));
  EXPECT_EQ(moved.result.changed, 3u);
  const auto undone = MUST(undo_command(journal(), db(), moved.result.command));
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(undone));
  EXPECT_EQ(std::get<records::UndoUndone>(undone).bookmarks.size(), 3u);
  EXPECT_EQ(get(had_tag).collection_id, std::nullopt);
  EXPECT_EQ(get(had_tag).triaged_at, std::nullopt);
  EXPECT_EQ(get(other_tags).collection_id, work);
  EXPECT_EQ(get(bare).collection_id, home);
  EXPECT_EQ(tags_of(had_tag), (std::vector<std::string>{"quay", "old"}));

  // A move out of a collection that has gone since cannot be taken back.
  const auto emptied = MUST(bulk_update(journal(), db(), ids, records::BulkMove{}));
  run("DELETE FROM collections WHERE id=" + std::to_string(work));
  EXPECT_TRUE(
      std::holds_alternative<records::UndoNoCollection>(MUST(undo_command(journal(), db(), emptied.result.command))));
  // Home still exists, yet this bookmark is not returned to it: one missing collection refuses the
  // whole undo, not just its own bookmark.
  EXPECT_EQ(get(bare).collection_id, std::nullopt);
}

// The full-text rows after a tag change and after its undo are those the index's own source
// gives, and a search by the tag's name finds exactly the tagged bookmarks.
TEST_F(Bulk, TagAndItsUndoKeepTheSearchIndexExact) {
  std::vector<std::int64_t> ids;
  // Latin and Cyrillic titles alternate, and every third bookmark, 14 of the 40, already has two
  // tags. Nine of those 14 are among the first 25, which get the new tag, so rows with and without
  // earlier tags are both covered.
  for (int i = 0; i < 40; ++i) {
    ids.push_back(add(fresh_url(), i % 2 == 0 ? "Harbour walk" : "Ёлка"));
    if (i % 3 == 0) {
      ASSERT_TRUE(set_bookmark_tags(db(), ids.back(), std::vector<std::string>{"old", "quay"}, "t"));
    }
  }
  // Every reading also runs the soundness check on the search indexes.
  const auto stale = [&] {
    testing::expect_search_indexes_sound(db());
    return testing::stale_search_rows(db());
  };
  // The join gives one row for each link between a matching tag and a bookmark, so it counts
  // tagged bookmarks rather than tags.
  const auto found = [&] {
    return count("SELECT count(*) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                 "WHERE tags_search MATCH '\"quayside\"'");
  };
  const std::vector<std::int64_t> half(ids.begin(), ids.begin() + 25);
  const auto tagged = MUST(bulk_update(journal(), db(), half, records::BulkTag{"Quayside"}));
  EXPECT_EQ(tagged.result.changed, 25u);
  EXPECT_EQ(stale(), 0);
  EXPECT_EQ(found(), 25);
  // Sort keys must match their titles in all 40 rows, those the change did not touch included.
  const auto keys = count("SELECT count(*) FROM bookmarks WHERE title_key = zq_sort_key(title)");
  EXPECT_EQ(keys, 40);

  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(MUST(undo_command(journal(), db(), tagged.result.command))));
  EXPECT_EQ(stale(), 0);
  EXPECT_EQ(found(), 0);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title_key = zq_sort_key(title)"), 40);
  // The earlier tags are still linked and searchable after the undo: 0, 3, 6 and so on up to 39
  // makes 14 bookmarks.
  EXPECT_EQ(count("SELECT count(*) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                  "WHERE tags_search MATCH '\"quay\"'"),
            14);
}

} // namespace
} // namespace tessalytack::library
