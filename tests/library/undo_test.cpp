/*
 * Checks that undo puts journaled changes back. A journaled edit appends an entry with a number,
 * an action and, for each changed bookmark, a snapshot from before and one from after; undo looks
 * at what the library holds now, writes the earlier values for all of them or for none, and drops
 * the entry. Small tests make entries through the real edits. The large ones append hand-made
 * changes, whose after snapshot has to match the stored row. Revisions and update times lie
 * outside the snapshots and are checked on their own, since undo moves them forward rather than
 * back.
 */
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/trash.hpp"
#include "library/undo/journaled.hpp"
#include "library/undo/undo.hpp"

#include "library/edits_fixture.hpp"
#include "metadata/domain.hpp"
#include "records/json_document.hpp"
#include "support/must.hpp"
#include "sync/replica.hpp"
#include "url/url_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <set>

namespace tessalytack::library {
namespace {

using records::UndoAction;

class Undo : public testing::EditsLibrary {
public:
  // Without a number the newest entry is undone. A conflict, a deleted bookmark or an unknown
  // number is an ordinary outcome and comes back as a value; MUST is there for errors from the
  // call itself.
  records::UndoOutcome undo(std::optional<std::int64_t> number = std::nullopt) {
    return MUST(undo_command(journal(), db(), number));
  }
  std::string outcome_text(const records::UndoOutcome& outcome) {
    return records::to_json(outcome)["outcome"].get<std::string>();
  }
};

TEST_F(Undo, EveryJournaledChangeComesBackWhole) {
  const std::int64_t work = add_collection("Work");
  struct Case {
    const char* name;
    std::string row; // the bookmark's state before the change
    std::function<std::optional<std::int64_t>(Undo&, std::int64_t)> change;
    UndoAction action;
  };
  // Copies the change into the returned function, because the parameter here is gone by the time a
  // case runs. The span covers one id, so a bulk change can share the table with single edits.
  const auto bulk = [](records::BulkChange change) {
    return [change](Undo& self, std::int64_t id) {
      return MUST(bulk_update(self.journal(), self.db(), std::span(&id, 1), change)).result.command;
    };
  };
  const auto edit = [](std::string json) {
    return [json](Undo& self, std::int64_t id) {
      return MUST(update_bookmark(self.journal(), self.db(), id, patch(json))).command;
    };
  };
  // The row text sets up a state that the change really alters. For single edits the expected
  // action follows from the patched fields: is_favorite gives favorite, collection gives move,
  // tags give tag, and title with notes gives the plain edit. Putting a bookmark into a new
  // collection is undone as a move.
  const Case cases[] = {
      {"edit", "notes='n'", edit(R"({"title":"New","notes":"m"})"), UndoAction::edit},
      {"favorite", "triaged_at=NULL", edit(R"({"is_favorite":true})"), UndoAction::favorite},
      {"move", "", edit(R"({"collection":{"action":"set","id":)" + std::to_string(work) + "}}"), UndoAction::move},
      {"tag", "", edit(R"({"tags":["one","two"]})"), UndoAction::tag},
      {"trash", "",
       [](Undo& self, std::int64_t id) { return MUST(journaled_trash(self.journal(), self.db(), id)).command; },
       UndoAction::trash},
      {"restore", "deleted_at='2024-02-01T00:00:00.000Z'",
       [](Undo& self, std::int64_t id) { return MUST(journaled_restore(self.journal(), self.db(), id)).command; },
       UndoAction::restore},
      {"bulk trash", "", bulk(records::BulkTrash{}), UndoAction::trash},
      {"to reading", "read_at='2024-01-02T00:00:00.000Z', reading_progress=0.4", bulk(records::BulkReading{true}),
       UndoAction::to_reading},
      {"from reading", "reading_at='2024-01-02T00:00:00.000Z'", bulk(records::BulkReading{false}),
       UndoAction::from_reading},
      {"read", "", bulk(records::BulkRead{true}), UndoAction::read},
      {"unread", "reading_progress=0.25", bulk(records::BulkRead{false}), UndoAction::unread},
      {"finish", "reading_at='2024-01-02T00:00:00.000Z'", bulk(records::BulkFinish{}), UndoAction::finished},
      {"bulk tag", "", bulk(records::BulkTag{"Later"}), UndoAction::tag},
      {"new collection", "", bulk(records::BulkNewCollection{"Fresh"}), UndoAction::move},
  };
  for (const auto& c : cases) {
    const std::int64_t id = add(fresh_url(), "Title", c.row);
    const records::Bookmark before = get(id);
    const auto command = c.change(*this, id);
    ASSERT_TRUE(command) << c.name;
    // Proves that the change altered the bookmark. Without this, an undo that did nothing would
    // pass the comparison below.
    EXPECT_FALSE(same_snapshot(snapshot_of(get(id)), snapshot_of(before))) << c.name;
    const auto outcome = undo(*command);
    const auto* undone = std::get_if<records::UndoUndone>(&outcome);
    ASSERT_NE(undone, nullptr) << c.name << ": " << outcome_text(outcome);
    EXPECT_EQ(undone->action, c.action) << c.name;
    ASSERT_EQ(undone->bookmarks.size(), 1u) << c.name;
    EXPECT_TRUE(same_snapshot(snapshot_of(get(id)), snapshot_of(before))) << c.name;
    // One step up for the change and one for the undo: the contents return, but the revision does
    // not go back.
    EXPECT_EQ(get(id).revision, before.revision + 2) << c.name;
    EXPECT_EQ(journal().find(command), nullptr) << c.name;
  }
}

TEST_F(Undo, OutcomesWhenTheLibraryMovedOn) {
  struct Case {
    const char* name;
    std::function<std::int64_t(Undo&)> setup; // makes one entry, answers the bookmark
    std::string meanwhile;                    // what happens before the undo, on ?1 = the bookmark
    std::string outcome;
    std::string title; // named by the outcome
  };
  const auto trashed = [](Undo& self) {
    const std::int64_t id = self.add(self.fresh_url(), "Trashed");
    MUST(journaled_trash(self.journal(), self.db(), id));
    return id;
  };
  const auto moved_out = [](Undo& self) {
    const std::int64_t from = self.add_collection("From");
    const std::int64_t id = self.add(self.fresh_url(), "Moved", "collection_id=" + std::to_string(from));
    MUST(update_bookmark(self.journal(), self.db(), id, patch(R"({"collection":{"action":"clear"}})")));
    return id;
  };
  // The conflict names the row's present title, "Now", while a deleted row can only be named by
  // the recorded "Trashed". The third statement has no use for the id and mentions ?1 only so that
  // the bound parameter has a place. In the last case the edited title is not something the move
  // changed, so undo goes ahead and leaves it alone.
  const Case cases[] = {
      {"restored by hand", trashed, "UPDATE bookmarks SET deleted_at=NULL, title='Now' WHERE id=?1", "conflict", "Now"},
      {"deleted for good", trashed, "DELETE FROM bookmarks WHERE id=?1", "gone", "Trashed"},
      {"collection deleted", moved_out, "DELETE FROM collections WHERE ?1 IS NOT NULL", "no_collection", "Moved"},
      {"title edited after a move", moved_out, "UPDATE bookmarks SET title='Later' WHERE id=?1", "undone", ""},
  };
  for (const auto& c : cases) {
    const std::int64_t id = c.setup(*this);
    MUST(db::execute(db(), c.meanwhile, id));
    // coalesce gives 0 for a deleted row, which lets the same comparison cover it.
    const std::int64_t revision =
        count("SELECT coalesce(max(revision), 0) FROM bookmarks WHERE id=" + std::to_string(id));
    const auto outcome = undo();
    EXPECT_EQ(outcome_text(outcome), c.outcome) << c.name;
    if (c.outcome != "undone") {
      EXPECT_EQ(records::to_json(outcome)["title"], c.title) << c.name;
      // Nothing was written.
      EXPECT_EQ(count("SELECT coalesce(max(revision), 0) FROM bookmarks WHERE id=" + std::to_string(id)), revision)
          << c.name;
    } else {
      EXPECT_EQ(get(id).title, "Later");
      EXPECT_TRUE(get(id).collection_id.has_value());
    }
    // Tried once: the entry is gone either way.
    EXPECT_EQ(outcome_text(undo()), "nothing") << c.name;
  }
}

TEST_F(Undo, ChangeOfManyStopsAtOneGoneBookmarkAndWritesNone) {
  const std::int64_t a = add("https://example.org/a", "A");
  const std::int64_t b = add("https://example.org/b", "B");
  const std::int64_t ids[] = {a, b};
  // One entry covers both bookmarks. With b deleted the undo is refused as a whole, so a keeps its
  // favorite mark although its own row is still there to be put back. The title in the answer
  // comes from the entry.
  MUST(bulk_update(journal(), db(), ids, records::BulkFavorite{true}));
  run("DELETE FROM bookmarks WHERE id=" + std::to_string(b));
  const auto outcome = undo();
  EXPECT_EQ(records::to_json_text(outcome), R"({"outcome":"gone","action":"favorite","title":"B"})");
  EXPECT_TRUE(get(a).is_favorite);
}

TEST_F(Undo, NothingToUndo) {
  EXPECT_EQ(records::to_json_text(undo()), R"({"outcome":"nothing"})");
  const std::int64_t id = add("https://example.org/a");
  const auto command = MUST(journaled_trash(journal(), db(), id)).command;
  // Minus one is not taken as the newest entry, and a number past the last matches nothing.
  // Neither attempt uses up the entry, since the right number still works after them.
  EXPECT_EQ(outcome_text(undo(-1)), "nothing");
  EXPECT_EQ(outcome_text(undo(*command + 1)), "nothing");
  EXPECT_EQ(outcome_text(undo(*command)), "undone");
  EXPECT_EQ(outcome_text(undo(*command)), "nothing");
  // Trashing what is in the trash changes nothing the journal records.
  run("UPDATE bookmarks SET deleted_at='2024-02-01T00:00:00.000Z'");
  EXPECT_EQ(MUST(journaled_trash(journal(), db(), id)).command, std::nullopt);
}

TEST_F(Undo, CommandArgumentIsASigned64BitIntegerOrNull) {
  // The argument reader of `undo`: a negative number is taken (and matches no entry).
  const std::pair<std::string_view, std::optional<std::int64_t>> taken[] = {
      {"null", std::nullopt}, {"-1", -1}, {"9223372036854775807", INT64_MAX}};
  for (const auto& [text, value] : taken)
    EXPECT_EQ(MUST(records::read_json_text<std::optional<std::int64_t>>(text, records::RepeatedKeys::refused)), value)
        << text;
  // 9223372036854775808 is one more than INT64_MAX. A fraction, a string and a boolean are refused
  // rather than converted.
  for (const std::string_view refused : {"1.5", "9223372036854775808", "\"3\"", "true"})
    EXPECT_FALSE(records::read_json_text<std::optional<std::int64_t>>(refused, records::RepeatedKeys::refused))
        << refused;
}

TEST_F(Undo, AddressComesBackWithItsKeyAndDomainUnlessTaken) {
  const std::int64_t id = add("https://www.example.org/old?utm_source=x", "A");
  // Gives the row a matching key and domain. The key drops the scheme, the www and the utm_source
  // parameter, leaving example.org/old.
  run("UPDATE bookmarks SET url_key=zq_url_key(url), domain='example.org'");
  // Acts as an address change: it takes the snapshot, rewrites the three columns with plain SQL,
  // then has the journal record the difference. The snapshot has to come first, because the update
  // overwrites the values that undo needs.
  const auto replace = [&] {
    const SnapshotsById before = MUST(snapshots_by_ids(db(), std::span(&id, 1)));
    MUST(db::execute(db(),
                     "UPDATE bookmarks SET url='https://other.net/new', url_key='other.net/new', "
                     "domain='other.net' WHERE id=?1",
                     id));
    const auto after = MUST(bookmarks_by_ids(db(), std::span(&id, 1)));
    return journal_differences(journal(), UndoAction::replace, before, after);
  };
  ASSERT_TRUE(replace());
  ASSERT_EQ(outcome_text(undo()), "undone");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url='https://www.example.org/old?utm_source=x' AND "
                  "url_key='example.org/old' AND domain='example.org'"),
            1);

  // The undo above put the old address back, so the same change can be made again. This time
  // another bookmark takes the old address first; undo answers conflict and leaves the new one.
  ASSERT_TRUE(replace());
  add("https://www.example.org/old?utm_source=x", "Took the old address");
  EXPECT_EQ(outcome_text(undo()), "conflict");
  EXPECT_EQ(get(id).url, "https://other.net/new");
}

TEST_F(Undo, AnswersEachBookmarkAsTheLibraryNowHoldsIt) {
  const std::int64_t work = add_collection("Work");
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(add(fresh_url(), "Title " + std::to_string(i), i == 0 ? "triaged_at=NULL" : ""));
  const std::vector<std::string> kept = {"kept"};
  MUST(set_bookmark_tags(db(), ids[1], kept, "2024-01-01T00:00:00.000Z"));
  // Compares the answer's JSON with a fresh read, item by item and in the expected order. A failed
  // ASSERT here returns from the lambda only, not from the test, so the rounds after it still run.
  const auto answered_as_read = [&](const records::UndoOutcome& outcome, std::span<const std::int64_t> expected) {
    const auto* undone = std::get_if<records::UndoUndone>(&outcome);
    ASSERT_NE(undone, nullptr) << outcome_text(outcome);
    ASSERT_EQ(undone->bookmarks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_EQ(records::to_json(undone->bookmarks[i]), records::to_json(get(expected[i]))) << i;
  };

  // Changes whose put-back leaves the sort keys alone: the answer comes from the writes.
  for (const records::BulkChange& change :
       {records::BulkChange{records::BulkMove{work}}, records::BulkChange{records::BulkTag{"Added"}},
        records::BulkChange{records::BulkTrash{}}}) {
    const auto command = MUST(bulk_update(journal(), db(), ids, change)).result.command;
    ASSERT_TRUE(command);
    answered_as_read(undo(*command), ids);
  }

  // An entry that names one bookmark twice answers it twice, whole both times.
  const SnapshotsById now = MUST(snapshots_by_ids(db(), std::span(ids.data(), 1)));
  // After equals the stored row, so undo finds no conflict; before differs in one flag, which
  // gives it something to write. The same change is then appended twice under one number.
  JournalChange change{.id = ids[0], .before = now.at(ids[0]), .after = now.at(ids[0])};
  change.before.is_favorite = !change.after.is_favorite;
  const std::int64_t number = journal().append(UndoAction::favorite, {change, change});
  const std::int64_t twice[] = {ids[0], ids[0]};
  answered_as_read(undo(number), twice);
}

TEST_F(Undo, TagUndoAnswersEachBookmarksTagsInTheLibrarysOrder) {
  // A read gives a bookmark's tags in the order the library made them, not by name: "zeta" is
  // made before "alpha". One bookmark gets the tag and its triage, one had the tag already and
  // gets only its triage, one gets only the tag; all of them are answered as a read gives them.
  std::vector<std::int64_t> ids;
  ids.push_back(add(fresh_url(), "New", "triaged_at=NULL"));
  ids.push_back(add(fresh_url(), "Had it", "triaged_at=NULL"));
  ids.push_back(add(fresh_url(), "Triaged"));
  // The first call makes zeta alone, which settles its place before alpha; the third makes added,
  // the last of the three.
  MUST(set_bookmark_tags(db(), ids[0], std::vector<std::string>{"zeta"}, "2024-01-01T00:00:00.000Z"));
  MUST(set_bookmark_tags(db(), ids[0], std::vector<std::string>{"zeta", "alpha"}, "2024-01-01T00:00:00.000Z"));
  MUST(set_bookmark_tags(db(), ids[1], std::vector<std::string>{"alpha", "added", "zeta"}, "2024-01-01T00:00:00.000Z"));
  MUST(set_bookmark_tags(db(), ids[2], std::vector<std::string>{"zeta", "alpha"}, "2024-01-01T00:00:00.000Z"));
  ASSERT_EQ(*get(ids[0]).tags, (std::vector<std::string>{"zeta", "alpha"}));
  // "Added" matches the existing tag "added" despite the capital, so the second bookmark gains no
  // link from this and keeps the tag, in its old spelling, after the undo.
  const auto command = MUST(bulk_update(journal(), db(), ids, records::BulkTag{"Added"})).result.command;
  ASSERT_TRUE(command);
  const auto outcome = undo(*command);
  const auto* undone = std::get_if<records::UndoUndone>(&outcome);
  ASSERT_NE(undone, nullptr) << outcome_text(outcome);
  ASSERT_EQ(undone->bookmarks.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(records::to_json(undone->bookmarks[i]), records::to_json(get(ids[i]))) << i;
  EXPECT_EQ(*get(ids[0]).tags, (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(*get(ids[1]).tags, (std::vector<std::string>{"zeta", "alpha", "added"}));
}

TEST_F(Undo, TagOnlyUndoPutsTheOldTagsBack) {
  const std::int64_t id = add("https://example.org/a");
  MUST(update_bookmark(journal(), db(), id, patch(R"({"tags":["b","a"]})")));
  // Only the newest entry is undone, so the tags go from {c} back to {b, a} and not to none.
  MUST(update_bookmark(journal(), db(), id, patch(R"({"tags":["c"]})")));
  ASSERT_EQ(outcome_text(undo()), "undone");
  auto tags = *get(id).tags;
  std::ranges::sort(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Undo, TagUndoOfManyBookmarksGivesEachItsOwnTagsBack) {
  // Each bookmark goes from its present tags back to its earlier ones: links to remove, to add,
  // both or neither, a name with a blank, and a tag deleted since that has to be made again.
  const std::vector<std::vector<std::string>> sets = {{}, {"a"}, {"a", "b"}, {"b", "c"}, {"c"}, {"d e"}, {"gone"}};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 70; ++i)
    ids.push_back(add(fresh_url()));
  // Present is shifted one place further every seven bookmarks. For i = 15, earlier is sets[1],
  // {"a"}, and present is sets[(15 + 2) % 7] = sets[3], {"b", "c"}: undo removes two links and
  // adds one.
  const auto earlier = [&](std::size_t i) { return sets[i % sets.size()]; };
  // Every pair of sets comes up, overlapping ones ({"a", "b"} to {"b", "c"}) among them.
  const auto present = [&](std::size_t i) { return sets[(i + i / sets.size()) % sets.size()]; };
  for (std::size_t i = 0; i < ids.size(); ++i)
    MUST(set_bookmark_tags(db(), ids[i], earlier(i), "2024-01-01T00:00:00.000Z"));
  const SnapshotsById before = MUST(snapshots_by_ids(db(), ids));
  for (std::size_t i = 0; i < ids.size(); ++i)
    MUST(set_bookmark_tags(db(), ids[i], present(i), "2024-01-01T00:00:00.000Z"));
  run("DELETE FROM tags WHERE name = 'gone'");
  // Shares tags with the changed bookmarks but is not in the entry, so removing links by tag alone
  // would show up as a loss here.
  const std::int64_t outsider = add(fresh_url());
  MUST(set_bookmark_tags(db(), outsider, std::vector<std::string>{"a", "c"}, "2024-01-01T00:00:00.000Z"));
  // Taken after the tag is deleted, so the snapshots match the rows undo will find. A bookmark
  // whose only tag was gone now counts as having none.
  const SnapshotsById after = MUST(snapshots_by_ids(db(), ids));

  std::vector<JournalChange> changes;
  for (const std::int64_t id : ids)
    if (!same_snapshot(before.at(id), after.at(id)))
      changes.push_back(JournalChange{.id = id, .before = before.at(id), .after = after.at(id)});
  // Of the 70 bookmarks 57 differ. Twelve have the same tags in both snapshots, and the one that
  // went from no tags to the deleted one has none again. The two that were given gone both times
  // do differ, since it was deleted in between.
  ASSERT_GT(changes.size(), 50u);
  // With sync on, the undo records a clock for each link it really removes or adds, and none
  // for a link that stays.
  run("INSERT INTO sync_meta (key, value) VALUES ('replica', '5d0c1e2f-3a4b-4c5d-8e6f-7a8b9c0d1e2f'), ('hlc', 0);"
      "INSERT INTO sync_origins (origin) SELECT value FROM sync_meta WHERE key = 'replica';"
      "INSERT INTO sync_vector SELECT id, 0 FROM sync_origins");
  // Attached only after the setup writes, so the clocks read below come from the undo.
  ASSERT_TRUE(sync::attach_capture(db()));
  ASSERT_EQ(outcome_text(undo(journal().append(UndoAction::tag, changes))), "undone");
  // Called after the undo, because gone has no row until the undo makes it again.
  const auto tag_id = [&](const std::string& name) {
    return MUST(db::query_value<std::int64_t>(db(), "SELECT id FROM tags WHERE name = ?1", name));
  };
  std::set<std::pair<std::int64_t, std::int64_t>> changed_links;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Taken from the snapshot rather than from present(i), which would still name the deleted tag.
    const std::vector<std::string>& present_tags = after.at(ids[i]).tags;
    const std::vector<std::string> earlier_tags = earlier(i);
    const std::set<std::string> was(present_tags.begin(), present_tags.end());
    const std::set<std::string> is(earlier_tags.begin(), earlier_tags.end());
    std::vector<std::string> differ;
    // Needs sorted input, which std::set gives. From {b, c} back to {a, b} the difference is a and
    // c: one link to add, one to remove. The link to b stays and must have no clock.
    std::ranges::set_symmetric_difference(was, is, std::back_inserter(differ));
    for (const auto& name : differ)
      changed_links.emplace(ids[i], tag_id(name));
  }
  const auto clocks =
      MUST(db::query_rows(db(), "SELECT row, field FROM sync_clock WHERE entity = 3",
                          [](const db::Row& r) -> std::expected<std::pair<std::int64_t, std::int64_t>, db::DbError> {
                            return std::pair{TRY(r.get<std::int64_t>(0)), TRY(r.get<std::int64_t>(1))};
                          }));
  // The set comparison finds missing or extra links; the size comparison also rules out two clocks
  // for one link.
  EXPECT_EQ(std::set(clocks.begin(), clocks.end()), changed_links);
  EXPECT_EQ(clocks.size(), changed_links.size());

  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto tags = *get(ids[i]).tags;
    std::ranges::sort(tags);
    auto expected = earlier(i);
    std::ranges::sort(expected);
    EXPECT_EQ(tags, expected) << i;
  }
  auto kept = *get(outsider).tags;
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"a", "c"}));
  // Ten bookmarks get gone back, and they share one newly made tag.
  EXPECT_EQ(count("SELECT count(*) FROM tags WHERE name = 'gone'"), 1);
}

// The bookkeeping columns the undo writes beside the recorded fields.
struct RowState {
  std::int64_t revision = 0;
  std::string updated_at;
  std::optional<std::string> url_key;
  std::string domain;
};

TEST_F(Undo, LargeMixedUndoWritesWhatOneStatementPerChangeWould) {
  const std::int64_t work = add_collection("Work");
  std::vector<std::int64_t> ids;
  run("BEGIN");
  for (int i = 0; i < 1500; ++i)
    ids.push_back(add(fresh_url(), "Title " + std::to_string(i), i % 2 ? "reading_progress=0.75" : ""));
  run("UPDATE bookmarks SET url_key=zq_url_key(url); COMMIT");
  // Reads the columns that are checked apart from the snapshots, for all bookmarks at once, so the
  // states before and after the undo can be compared by id.
  const auto row_states = [&] {
    std::map<std::int64_t, RowState> rows;
    for (auto& [id, row] : MUST(db::query_rows(
             db(), "SELECT id, revision, updated_at, url_key, domain FROM bookmarks",
             [](const db::Row& r) -> std::expected<std::pair<std::int64_t, RowState>, db::DbError> {
               return std::pair{TRY(r.get<std::int64_t>(0)),
                                RowState{TRY(r.get<std::int64_t>(1)), TRY(r.get<std::string>(2)),
                                         TRY(r.get<std::optional<std::string>>(3)), TRY(r.get<std::string>(4))}};
             })))
      rows[id] = std::move(row);
    return rows;
  };
  const SnapshotsById now = MUST(snapshots_by_ids(db(), ids));
  const std::map<std::int64_t, RowState> rows_before = row_states();

  // Earlier values in runs of seven changes of one kind; texts and reals that JSON could bend,
  // and a few (a NUL in the notes, a tiny progress) that have to go one by one inside a run.
  using Earlier = std::function<void(BookmarkSnapshot&, int)>;
  // Each kind alters a copy of the present snapshot, so the fields it does not name stay equal.
  // The kind is (i / 7) % 7: bookmark 30 has 30 / 7 = 4 and gets an earlier address. Runs are
  // seven long, so a progress run such as 21 to 27 uses each of the seven values once.
  const Earlier kinds[] = {
      [](BookmarkSnapshot& s, int i) {
        s.title = "Quote \" back\\slash \x01 tab\t line\n \xce\xa9 \xf0\x9f\x98\x80 " + std::to_string(i);
        // The length is given because a plain literal would end at the NUL. Every fifth index
        // takes this form, so it falls among ordinary notes in the same run.
        s.notes = i % 5 ? std::string("earlier") : std::string("nul\0inside", 10);
      },
      [](BookmarkSnapshot& s, int) {
        s.is_favorite = true;
        s.triaged_at.reset();
      },
      [work](BookmarkSnapshot& s, int) { s.collection_id = work; },
      [](BookmarkSnapshot& s, int i) {
        // Fractions without an exact short decimal, a very small value, 0 and 1, and 0.75, which
        // bookmarks of odd index already have.
        const double progress[] = {0.1, 1.0 / 3, 1e-30, 0.0, 1.0, 0.7071067811865476, 0.75};
        s.reading_progress = progress[i % 7];
        s.reading_at = "2024-01-05T00:00:00.000Z";
      },
      [](BookmarkSnapshot& s, int i) { s.url = "https://www.earlier.example/" + std::to_string(i) + "?utm_source=x"; },
      [](BookmarkSnapshot& s, int i) {
        s.tags = {"shared", "t" + std::to_string(i % 3)};
      },
      [](BookmarkSnapshot& s, int i) {
        s.deleted_at = "2024-02-01T00:00:00.00" + std::to_string(i % 10) + "Z";
        s.created_at = "2023-06-01T00:00:00.000Z";
      },
  };
  std::vector<JournalChange> changes;
  for (int i = 0; i < static_cast<int>(ids.size()); ++i) {
    if (i % 50 == 49)
      continue; // not in the entry: must stay as it is
    JournalChange change{.id = ids[i], .before = now.at(ids[i]), .after = now.at(ids[i])};
    kinds[(i / 7) % std::size(kinds)](change.before, i);
    changes.push_back(std::move(change));
  }
  // Newest first, as no id-ordered read would answer them: the answer keeps the entry's order.
  std::ranges::reverse(changes);
  const std::int64_t number = journal().append(UndoAction::edit, changes);

  const auto outcome = undo(number);
  const auto* undone = std::get_if<records::UndoUndone>(&outcome);
  ASSERT_NE(undone, nullptr) << outcome_text(outcome);
  ASSERT_EQ(undone->bookmarks.size(), changes.size());
  for (std::size_t i = 0; i < changes.size(); ++i)
    ASSERT_EQ(undone->bookmarks[i].id, changes[i].id) << i;
  const SnapshotsById restored = MUST(snapshots_by_ids(db(), ids));
  const std::map<std::int64_t, RowState> rows_after = row_states();
  // One timestamp is shared by the whole undo, however many statements it takes; the first
  // change's row supplies it for the comparison with the rest.
  const std::string& undo_time = rows_after.at(changes.front().id).updated_at;
  EXPECT_NE(undo_time, rows_before.at(changes.front().id).updated_at);
  std::map<std::int64_t, const JournalChange*> by_id;
  for (const auto& change : changes)
    by_id[change.id] = &change;
  for (const std::int64_t id : ids) {
    const RowState& was = rows_before.at(id);
    const RowState& is = rows_after.at(id);
    const auto found = by_id.find(id);
    // Thirty of the 1500 bookmarks are outside the entry. They must keep even their revision and
    // update time, so a write that changed no values would still be noticed.
    if (found == by_id.end()) {
      EXPECT_TRUE(same_snapshot(restored.at(id), now.at(id))) << id;
      EXPECT_EQ(is.revision, was.revision) << id;
      EXPECT_EQ(is.updated_at, was.updated_at) << id;
      continue;
    }
    const BookmarkSnapshot& before = found->second->before;
    EXPECT_TRUE(same_snapshot(restored.at(id), before)) << id << " " << before.title;
    // Compared as bits, so that a value rounded on the way through text, or a zero of the other
    // sign, does not pass as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(restored.at(id).reading_progress),
              std::bit_cast<std::uint64_t>(before.reading_progress))
        << id;
    EXPECT_EQ(is.revision, was.revision + 1) << id;
    EXPECT_EQ(is.updated_at, undo_time) << id;
    EXPECT_EQ(is.url_key, url::url_key(before.url)) << id;
    // The domain is worked out again only where the address changed. Elsewhere the stored one must
    // stay as it was.
    EXPECT_EQ(is.domain, before.url == now.at(id).url ? was.domain : metadata::domain_of_url(before.url)) << id;
  }
  // The titles and addresses put back carry their sort keys with them.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title_key IS NOT zq_sort_key(title)"
                  " OR site_key IS NOT zq_site_key(domain)"),
            0);
}

// A bulk change's undo, its bookmarks in rising id order, mostly puts back one value per column:
// a value that differs from the rest only in its last bit, a time among nulls, or a different
// first value must still come back as that bookmark's own.
TEST_F(Undo, RunsOfOneEarlierValueKeepEachBookmarksOwn) {
  std::vector<std::int64_t> ids;
  run("BEGIN");
  for (int i = 0; i < 1200; ++i)
    ids.push_back(add(fresh_url(), "Title " + std::to_string(i), "deleted_at='2024-04-01T00:00:00.000Z'"));
  run("COMMIT");
  const SnapshotsById now = MUST(snapshots_by_ids(db(), ids));
  // The next double above 0.3. It differs in the last bit only, so a comparison with tolerance or
  // a rounded text would merge the two.
  const double close = std::nextafter(0.3, 1.0);
  std::vector<JournalChange> changes;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    JournalChange change{.id = ids[i], .before = now.at(ids[i]), .after = now.at(ids[i])};
    // Two runs of 600. In the first, only index 300 has an earlier trash time among nulls. In the
    // second, index 600 opens the run with 0.5, and 900 breaks the 0.3 values with close; this
    // half stays in the trash, since its deleted_at is not altered.
    if (i < 600) {
      // Out of the trash, but one was in it earlier too, at another time.
      change.before.deleted_at = i == 300 ? std::optional<std::string>("2024-03-01T00:00:00.000Z") : std::nullopt;
    } else {
      change.before.reading_progress = i == 600 ? 0.5 : i == 900 ? close : 0.3;
      change.before.reading_at = "2024-01-05T00:00:00.000Z";
    }
    changes.push_back(std::move(change));
  }
  const std::int64_t number = journal().append(UndoAction::edit, changes);
  const std::int64_t revision = get(ids.front()).revision;
  const auto outcome = undo(number);
  const auto* undone = std::get_if<records::UndoUndone>(&outcome);
  ASSERT_NE(undone, nullptr) << outcome_text(outcome);
  ASSERT_EQ(undone->bookmarks.size(), changes.size());
  const SnapshotsById restored = MUST(snapshots_by_ids(db(), ids));
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const BookmarkSnapshot& before = changes[i].before;
    const BookmarkSnapshot& is = restored.at(changes[i].id);
    EXPECT_EQ(is.deleted_at, before.deleted_at) << i;
    EXPECT_EQ(is.reading_at, before.reading_at) << i;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(is.reading_progress), std::bit_cast<std::uint64_t>(before.reading_progress))
        << i;
    // The answer is checked as well as the database, because it could be wrong while the rows are
    // right.
    EXPECT_EQ(undone->bookmarks[i].deleted_at, before.deleted_at) << i;
    EXPECT_EQ(undone->bookmarks[i].revision, revision + 1) << i;
  }
}

// Makes a change that lives only in memory: an id, and two snapshots that differ in title. The
// limits test can fill a journal with these without a database.
JournalChange change_of(std::int64_t id) {
  JournalChange change{.id = id, .before = {}, .after = {}};
  change.after.title = "changed";
  return change;
}

TEST(UndoJournalLimits, OldestEntriesGoByCountThenBySize) {
  UndoJournal journal;
  for (int i = 0; i < 101; ++i)
    journal.append(UndoAction::edit, {change_of(i)});
  // Numbers start at 1. The 101st entry pushes out number 1 while number 2 stays, which puts
  // kMaxEntries at 100.
  EXPECT_EQ(journal.find(1), nullptr);
  EXPECT_NE(journal.find(2), nullptr);
  EXPECT_EQ(journal.entries().size(), UndoJournal::kMaxEntries);

  std::vector<JournalChange> many;
  for (int i = 0; i < 60'000; ++i)
    many.push_back(change_of(i));
  // The limit on size pushes out all the older entries here, where the count alone would have
  // dropped one. The entry just added is kept.
  const std::int64_t big = journal.append(UndoAction::trash, std::move(many));
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries().front().number, big);
  // One small entry more takes the total over the limit again, so the big one goes and the newest
  // remains.
  const std::int64_t next = journal.append(UndoAction::edit, {change_of(1)});
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries().front().number, next);
}

TEST_F(Undo, ClearedJournalNeverTouchesAReplacedLibrary) {
  const std::int64_t id = add("https://example.org/a", "First library");
  const auto command = MUST(journaled_trash(journal(), db(), id)).command;
  // The library file is replaced (a restore, a retry): the same id now names another bookmark.
  run("DELETE FROM bookmarks; DELETE FROM sqlite_sequence WHERE name='bookmarks';");
  const std::int64_t other = add("https://example.org/b", "Second library", "deleted_at='2024-03-01T00:00:00.000Z'");
  // The test needs the same id for both bookmarks, which is why sqlite_sequence was cleared. The
  // new one is in the trash, so the old entry applied to it would take it out.
  ASSERT_EQ(other, id);
  journal().clear();
  EXPECT_EQ(outcome_text(undo(command)), "nothing");
  EXPECT_EQ(outcome_text(undo()), "nothing");
  EXPECT_EQ(get(other).deleted_at, "2024-03-01T00:00:00.000Z");
  // Numbers run on, so an old number can never name a new entry.
  EXPECT_GT(MUST(journaled_restore(journal(), db(), other)).command, command);
}

} // namespace
} // namespace tessalytack::library
