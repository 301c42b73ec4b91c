/*
 * Checks that field edits and the return of trashed feed items reach the journal exactly when
 * something changes, and that undo puts the old state back. Both tests run a table of cases and
 * read the bookmark back after each call. Edits and undo share one journal and one database, so
 * the order of calls decides what a later undo reverses.
 */
#include "library/undo/journal_fields.hpp"

#include "library/bookmarks/bookmark_tags.hpp"
#include "library/edits_fixture.hpp"
#include "library/undo/undo.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using records::UndoAction;

class JournalFields : public testing::EditsLibrary {
public:
  // Expects success and hands back the command id, which is empty when the edit changed nothing. A
  // refused edit has to be tested by calling journaled_mcp_edit directly.
  std::optional<std::int64_t> edit(std::int64_t id, const JournalFieldEdit& change, UndoAction action) {
    return MUST(journaled_mcp_edit(journal(), db(), action, id, change)).command;
  }
};

TEST_F(JournalFields, OnlyRealChangesAreWrittenAndJournaled) {
  const std::int64_t work = add_collection("Work");
  const std::int64_t id = add(fresh_url(), "A title", "is_favorite=1");
  std::string tagged = "now";
  // This tag is set outside the journal, so the later undo takes away the added tag and leaves
  // this one.
  MUST(set_bookmark_tags(db(), id, std::span(&tagged, 1), "2024-01-01T00:00:00.000Z"));
  struct Case {
    const char* what;
    JournalFieldEdit change;
    bool changes;
  };
  // The cases run in order on one bookmark: the second is a no-op because the first already moved
  // it into Work.
  const Case cases[] = {
      {"move in", FieldCollection{work}, true},
      {"move where it is", FieldCollection{work}, false},
      {"move out", FieldCollection{}, true},
      {"favourite already", FieldFavorite{true}, false},
      {"unfavourite", FieldFavorite{false}, true},
      {"tags it has or blank", FieldTags{{"NOW", " now ", " \t"}}, false},
      {"new tags cleaned", FieldTags{{"News  Feed ", "news feed", "now"}}, true},
  };
  for (const Case& c : cases) {
    const std::int64_t revision = get(id).revision;
    const auto command = edit(id, c.change, UndoAction::edit);
    EXPECT_EQ(command.has_value(), c.changes) << c.what;
    EXPECT_EQ(get(id).revision, revision + (c.changes ? 1 : 0)) << c.what;
  }
  EXPECT_EQ(get(id).tags, (std::vector<std::string>{"now", "news feed"}));
  // With no command id the undo takes the newest entry, here the tag edit.
  ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(MUST(undo_command(journal(), db(), std::nullopt))));
  EXPECT_EQ(get(id).tags, std::vector<std::string>{"now"});

  const std::int64_t trashed = add(fresh_url(), "Gone", "deleted_at='2024-02-01T00:00:00.000Z'");
  const auto refused = journaled_mcp_edit(journal(), db(), UndoAction::favorite, trashed, FieldFavorite{true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, db::DbErrorKind::NoRows);
  EXPECT_FALSE(get(trashed).is_favorite);
}

TEST_F(JournalFields, FeedItemComesBackIntoItsPlaceAndUndoSendsItBack) {
  struct Case {
    FeedItemPlace place;
    bool favorite;
    bool triaged;
    bool reading;
  };
  const Case cases[] = {
      {FeedItemPlace::library, false, true, false},
      {FeedItemPlace::inbox, true, false, false},
      // The reading list leaves the triage as it was.
      {FeedItemPlace::reading, false, false, true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = add(fresh_url(), "Item", "deleted_at='2024-02-01T00:00:00.000Z', triaged_at=NULL");
    const Journaled saved = MUST(journaled_save_feed_item(journal(), db(), UndoAction::keep, id, c.place, c.favorite));
    const records::Bookmark now = get(id);
    EXPECT_FALSE(now.deleted_at);
    EXPECT_EQ(now.triaged_at.has_value(), c.triaged);
    EXPECT_EQ(now.reading_at.has_value(), c.reading);
    EXPECT_EQ(now.is_favorite, c.favorite);
    // An empty command would make the next undo pick an entry by itself instead of the one under
    // test.
    ASSERT_TRUE(saved.command);
    ASSERT_TRUE(std::holds_alternative<records::UndoUndone>(MUST(undo_command(journal(), db(), saved.command))));
    EXPECT_EQ(get(id).deleted_at, "2024-02-01T00:00:00.000Z");
    EXPECT_FALSE(get(id).is_favorite);
  }
}

} // namespace
} // namespace tessalytack::library
