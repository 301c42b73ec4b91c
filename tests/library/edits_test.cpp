#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/trash.hpp"

#include "library/edits_fixture.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

namespace tessalytack::library {
namespace {

using records::UndoAction;

class Edits : public testing::EditsLibrary {
public:
  static AddLink link(std::string url, std::optional<std::string> title = std::nullopt,
                      std::optional<std::int64_t> collection = std::nullopt, std::vector<std::string> tags = {}) {
    return AddLink{
        .url = std::move(url), .title = std::move(title), .collection_id = collection, .tags = std::move(tags)};
  }
};

TEST_F(Edits, UndoActionFollowsWhatThePatchHolds) {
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
  EXPECT_EQ(bookmark.revision, 2);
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
  EXPECT_EQ(already.command, std::nullopt);
  EXPECT_EQ(already.bookmark.revision, 2);
  EXPECT_NE(already.bookmark.updated_at, "2024-01-01T00:00:00.000Z");
}

TEST_F(Edits, RefusedPatchesWriteNothing) {
  const std::int64_t id = add("https://example.org/a", "Kept");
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

  EXPECT_EQ(get(id).title, "Kept");
  EXPECT_EQ(get(id).revision, 1);
  EXPECT_TRUE(journal().entries().empty());
}

TEST_F(Edits, TrashedBookmarkIsEditedAndStaysInTheTrash) {
  const std::int64_t id = add("https://example.org/a", "A", "deleted_at='2024-02-01T00:00:00.000Z'");
  const auto changed = MUST(update_bookmark(journal(), db(), id, patch(R"({"tags":[]})")));
  EXPECT_EQ(changed.bookmark.deleted_at, "2024-02-01T00:00:00.000Z");
  EXPECT_EQ(changed.bookmark.revision, 2);
}

TEST_F(Edits, AddLinkSavesOnceAndBringsBackFromTheTrash) {
  const std::int64_t work = add_collection("Work");
  const auto created = MUST(add_link(db(), link("  https://example.org/new  ", "   ", work, {"Read Later"})));
  EXPECT_TRUE(created.created);
  EXPECT_FALSE(created.restored || created.existing);
  EXPECT_EQ(created.bookmark.url, "https://example.org/new");
  EXPECT_EQ(created.bookmark.title, "https://example.org/new");
  EXPECT_EQ(created.bookmark.domain, "example.org");
  EXPECT_EQ(created.bookmark.source, "app");
  EXPECT_EQ(created.bookmark.triaged_at, std::nullopt);
  EXPECT_EQ(created.bookmark.collection_id, work);

  const std::int64_t kept = add("https://example.org/kept", "Kept");
  const auto existing = MUST(add_link(db(), link("https://example.org/kept", "Other", std::nullopt, {"x"})));
  EXPECT_TRUE(existing.existing);
  EXPECT_EQ(existing.bookmark.title, "Kept");
  EXPECT_EQ(get(kept).revision, 1);
  EXPECT_EQ(get(kept).tags, std::vector<std::string>{});

  const std::int64_t trashed = add("https://example.org/old", "Old", "deleted_at='2024-02-01T00:00:00.000Z'");
  const auto restored = MUST(add_link(db(), link("https://example.org/old", "New")));
  EXPECT_TRUE(restored.restored);
  EXPECT_FALSE(restored.existing);
  EXPECT_EQ(restored.bookmark.id, trashed);
  EXPECT_EQ(restored.bookmark.title, "Old");
  EXPECT_EQ(restored.bookmark.deleted_at, std::nullopt);
  EXPECT_EQ(restored.bookmark.triaged_at, std::nullopt);

  // The address with a trailing slash is another link.
  EXPECT_TRUE(MUST(add_link(db(), link("https://example.org/kept/"))).created);
}

TEST_F(Edits, AddLinkKeepsWhatThePageFoundForANewLinkOnly) {
  const struct {
    std::optional<std::string> description;
    std::optional<std::string> image_url;
    std::optional<std::string> stored_description;
    std::optional<std::string> stored_image;
  } cases[] = {
      {"About the page", "https://cdn.example.org/a.png", "About the page", "https://cdn.example.org/a.png"},
      {" \t ", "  https://cdn.example.org/b.png ", std::nullopt, "https://cdn.example.org/b.png"},
      {std::nullopt, "javascript:alert(1)", std::nullopt, std::nullopt},
      {std::nullopt, "data:image/png;base64,AAAA", std::nullopt, std::nullopt},
      {std::nullopt, "not a link", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& each : cases) {
    AddLink found = link("https://example.org/found" + std::to_string(++n), "Found title");
    found.description = each.description;
    found.image_url = each.image_url;
    const auto added = MUST(add_link(db(), found));
    EXPECT_EQ(added.bookmark.title, "Found title") << n;
    EXPECT_EQ(added.bookmark.description, each.stored_description) << n;
    EXPECT_EQ(added.bookmark.image_url, each.stored_image) << n;
  }

  // A link saved already keeps its own.
  const std::int64_t kept = add("https://example.org/kept", "Kept");
  AddLink again = link("https://example.org/kept", "Other");
  again.description = "Other text";
  again.image_url = "https://cdn.example.org/other.png";
  const auto existing = MUST(add_link(db(), again));
  EXPECT_TRUE(existing.existing);
  EXPECT_EQ(get(kept).description, std::nullopt);
  EXPECT_EQ(get(kept).image_url, std::nullopt);
}

TEST_F(Edits, AddLinkRefusesWhatIsNoWebLink) {
  const std::pair<std::string, AddLinkErrorKind> cases[] = {
      {"not a link", AddLinkErrorKind::InvalidUrl},
      {"", AddLinkErrorKind::InvalidUrl},
      {"ftp://example.org/file", AddLinkErrorKind::UnsupportedUrl},
      {"file:///etc/passwd", AddLinkErrorKind::UnsupportedUrl},
      {"mailto:a@example.org", AddLinkErrorKind::UnsupportedUrl},
      {"https://example.org/" + std::string(kMaxLinkBytes, 'a'), AddLinkErrorKind::UnsupportedUrl},
  };
  for (const auto& [url, kind] : cases) {
    const auto added = add_link(db(), link(url));
    ASSERT_FALSE(added) << url;
    EXPECT_EQ(added.error().kind, kind) << url;
  }
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 0);
}

} // namespace
} // namespace tessalytack::library
