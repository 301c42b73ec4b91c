/*
 * Checks what update_bookmark writes, what it refuses, and what it leaves in the undo journal.
 * Each test starts with the fixture's fresh library and empty journal, sends a patch parsed from
 * JSON, and looks at the returned bookmark, the command number and the journal's last entry. A
 * successful update raises the revision even when the patch is empty; a refused one leaves both
 * the row and the journal as they were.
 */
#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/trash.hpp"

#include "library/edits_fixture.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using records::UndoAction;

class Edits : public testing::EditsLibrary {};

TEST_F(Edits, UndoActionFollowsWhatThePatchHolds) {
  // A patch with one of favourite, tags or collection gets that field's own action; title, notes
  // or a mixture gives edit. Being present is what counts, so an empty tag list or empty notes
  // still choose an action, while a collection set to keep counts as absent.
  const std::pair<std::string_view, UndoAction> cases[] = {
      {"{}", UndoAction::keep},
      {R"({"collection":{"action":"keep"}})", UndoAction::keep},
      {R"({"is_favorite":true})", UndoAction::favorite},
      {R"({"tags":[]})", UndoAction::tag},
      {R"({"collection":{"action":"clear"}})", UndoAction::move},
      {R"({"collection":["clear",null]})", UndoAction::move},
      {R"({"notes":""})", UndoAction::edit},
      {R"({"title":"x"})", UndoAction::edit},
      {R"({"title":"x","tags":["a"]})", UndoAction::edit},
      {R"({"is_favorite":false,"collection":{"id":3,"action":"set"}})", UndoAction::edit},
  };
  for (const auto& [text, action] : cases)
    EXPECT_EQ(undo_action_for_patch(patch(text)), action) << text;
}

TEST_F(Edits, PatchWritesItsFieldsAndAlwaysMovesRevisionAndTriage) {
  const std::int64_t work = add_collection("Work");
  // The row starts in the inbox, so the triage time checked below can only come from the update.
  const std::int64_t id = add("https://example.org/a", "Old", "triaged_at=NULL");
  const auto changed = update_bookmark(journal(), db(), id,
                                       patch(R"({"title":" New ","notes":"","is_favorite":true,"tags":["b","a"],)"
                                             R"("collection":{"action":"set","id":)" +
                                             std::to_string(work) + "}}"));
  ASSERT_TRUE(changed);
  const records::Bookmark& bookmark = changed->bookmark;
  EXPECT_EQ(bookmark.title, " New ");
  EXPECT_EQ(bookmark.notes, "");
  EXPECT_TRUE(bookmark.is_favorite);
  EXPECT_EQ(bookmark.collection_id, work);
  // A new row is at revision 1, and one patch moves it by one however many fields it holds.
  EXPECT_EQ(bookmark.revision, 2);
  // Both times are written from the same moment, so they must be equal to the character.
  EXPECT_EQ(bookmark.triaged_at, bookmark.updated_at);
  EXPECT_EQ(changed->command, 1);
  EXPECT_EQ(journal().entries().back().action, UndoAction::edit);
}

TEST_F(Edits, EmptyPatchRecordsOnlyWhenItTriages) {
  const std::int64_t inbox = add("https://example.org/a", "A", "triaged_at=NULL");
  const std::int64_t filed = add("https://example.org/b");
  const auto from_inbox = MUST(update_bookmark(journal(), db(), inbox, patch("{}")));
  EXPECT_EQ(from_inbox.command, 1);
  EXPECT_EQ(journal().entries().back().action, UndoAction::keep);
  const auto already = MUST(update_bookmark(journal(), db(), filed, patch("{}")));
  // The bookmark was already triaged, so an empty patch leaves nothing to undo and no command is
  // recorded. Revision and updated_at move all the same.
  EXPECT_EQ(already.command, std::nullopt);
  EXPECT_EQ(already.bookmark.revision, 2);
  EXPECT_NE(already.bookmark.updated_at, "2024-01-01T00:00:00.000Z");
}

TEST_F(Edits, RefusedPatchesWriteNothing) {
  const std::int64_t id = add("https://example.org/a", "Kept");
  // The raw string leaves the escapes to the JSON reader, so the title holds a tab and a no-break
  // space. Both count as blank.
  const auto blank = update_bookmark(journal(), db(), id, patch(R"({"title":" \t\u00a0 "})"));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().kind, EditErrorKind::EmptyTitle);

  // The title goes with the failed move: the whole patch is one transaction.
  const auto missing =
      update_bookmark(journal(), db(), id, patch(R"({"title":"New","collection":{"action":"set","id":99}})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().database.code, 787);

  const auto gone = update_bookmark(journal(), db(), 4242, patch(R"({"title":"New"})"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().database.kind, db::DbErrorKind::NoRows);

  // Read back from the database after all three refusals, since none of them returned a bookmark
  // to look at.
  EXPECT_EQ(get(id).title, "Kept");
  EXPECT_EQ(get(id).revision, 1);
  EXPECT_TRUE(journal().entries().empty());
}

// An edit neither refuses a trashed bookmark nor restores it: the revision moves and deleted_at
// keeps its value.
TEST_F(Edits, TrashedBookmarkIsEditedAndStaysInTheTrash) {
  const std::int64_t id = add("https://example.org/a", "A", "deleted_at='2024-02-01T00:00:00.000Z'");
  const auto changed = MUST(update_bookmark(journal(), db(), id, patch(R"({"tags":[]})")));
  EXPECT_EQ(changed.bookmark.deleted_at, "2024-02-01T00:00:00.000Z");
  EXPECT_EQ(changed.bookmark.revision, 2);
}

} // namespace
} // namespace tessalytack::library
