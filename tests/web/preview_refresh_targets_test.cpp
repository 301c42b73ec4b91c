/*
 * Checks the database side of a preview refresh against a fresh library: which bookmarks a
 * selection yields, and when a fetched preview is stored. The selection tests compare explicit ids
 * and the two scopes with the rows inserted, and hold the counts against the same rows. The write
 * tests pass a bookmark's id, the address that was fetched and a preview, then look at both the
 * returned value and the stored row. A write with nothing to keep returns an empty optional, while
 * a database failure returns an error, and neither may leave a transaction open.
 */
#include "web/preview_refresh_targets.hpp"

#include "db/rows.hpp"
#include "library/bookmarks/bookmark_reads.hpp"

#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

using namespace tessalytack;
using records::PagePreview;
using web::RefreshTarget;
using web::Scope;

namespace {

class PreviewRefreshTargets : public ::testing::Test {
protected:
  // A null image or site is stored as SQL NULL and an empty string as an empty string, so tests
  // can cover both kinds of absence. Setting them takes an UPDATE after the insert.
  std::int64_t add(const std::string& url, const char* image, const char* site, bool trashed = false) {
    const std::int64_t id = tessalytack::testing::insert_link_row(connection_, url, trashed);
    MUST(db::execute(connection_, "UPDATE bookmarks SET image_url = ?1, site_name = ?2 WHERE id = ?3",
                     image ? std::optional<std::string>(image) : std::nullopt,
                     site ? std::optional<std::string>(site) : std::nullopt, id));
    return id;
  }
  std::vector<std::int64_t> ids_of(const web::RefreshSelection& selection) {
    std::vector<std::int64_t> ids;
    for (const RefreshTarget& target : MUST(web::bookmarks_to_refresh(connection_, selection)))
      ids.push_back(target.id);
    return ids;
  }
  records::Bookmark bookmark(std::int64_t id) { return MUST(library::bookmark_by_id(connection_, id)); }

  tessalytack::testing::TempDir dir_;
  // Declared after dir_ because members are destroyed in reverse order: the connection closes
  // before the directory holding its file goes away.
  db::Connection connection_ = tessalytack::testing::open_fresh_library(dir_ / "library.db");
};

} // namespace

TEST_F(PreviewRefreshTargets, ChosenIdsKeepTheirOrderOnceEachAndOnlyLiveOnes) {
  const std::int64_t first = add("https://a.example/", "https://a.example/p.png", "A");
  const std::int64_t trashed = add("https://b.example/", nullptr, nullptr, true);
  const std::int64_t other = add("https://c.example/", nullptr, "C");
  // Of the five ids, the second mention of other is dropped, trashed is not live and 99 has no
  // row, leaving other and then first, in the order given rather than by id.
  const std::vector<RefreshTarget> chosen =
      MUST(web::bookmarks_to_refresh(connection_, std::vector<std::int64_t>{other, first, other, trashed, 99}));
  EXPECT_EQ(chosen, (std::vector<RefreshTarget>{{"https://c.example/", other}, {"https://a.example/", first}}));
  // An empty choice means no bookmarks; it does not fall back to a scope.
  EXPECT_EQ(ids_of(std::vector<std::int64_t>{}), std::vector<std::int64_t>{});
  EXPECT_EQ(ids_of(std::vector<std::int64_t>{trashed, 99}), std::vector<std::int64_t>{});
}

TEST_F(PreviewRefreshTargets, ScopesPickNewestFirstAndCountAlike) {
  EXPECT_EQ(MUST(web::preview_counts(connection_)), (web::PreviewCounts{.missing = 0, .all = 0}));
  const std::int64_t complete = add("https://a.example/", "https://a.example/p.png", "A");
  // An empty site name counts as missing just as NULL does, even though the picture is there.
  const std::int64_t no_site = add("https://b.example/", "https://b.example/p.png", "");
  const std::int64_t no_picture = add("https://c.example/", nullptr, "C");
  add("https://d.example/", nullptr, nullptr, true);
  const std::int64_t empty_picture = add("https://e.example/", "", "E");

  // Newest first is the reverse of the insertion order. The trashed row lacks both values and
  // still appears in neither scope.
  EXPECT_EQ(ids_of(Scope::missing), (std::vector<std::int64_t>{empty_picture, no_picture, no_site}));
  EXPECT_EQ(ids_of(Scope::all), (std::vector<std::int64_t>{empty_picture, no_picture, no_site, complete}));
  EXPECT_EQ(MUST(web::preview_counts(connection_)), (web::PreviewCounts{.missing = 3, .all = 4}));
}

TEST_F(PreviewRefreshTargets, OnlyAPreviewThatChangesSomethingIsKept) {
  const std::int64_t id = add("https://a.example/", "https://a.example/old.png", "A");
  // add fills only the picture and the site name, so the other two fields are set here.
  MUST(db::execute(connection_,
                   "UPDATE bookmarks SET description = 'kept', favicon_url = 'https://a.example/i.ico' "
                   "WHERE id = ?1",
                   id));
  const records::Bookmark before = bookmark(id);

  // The same values again: the bump of the revision and of the time does not stay.
  const PagePreview same{.title = std::nullopt,
                         .description = "other",
                         .image_url = "https://a.example/old.png",
                         .favicon_url = "https://a.example/i.ico",
                         .site_name = "A"};
  // The differing description does not count as a change, because the stored one is already filled
  // and is kept; the other given values equal the row's.
  EXPECT_EQ(MUST(web::write_fetched_previews(connection_, id, before.url, same)), std::nullopt);
  EXPECT_EQ(bookmark(id).revision, before.revision);
  EXPECT_EQ(bookmark(id).updated_at, before.updated_at);
  // Discarding the write must also end its transaction, or the next write on this connection would
  // start inside it.
  EXPECT_FALSE(connection_.in_transaction());

  // Another picture: committed with it, the filled description left as it was.
  PagePreview newer = same;
  newer.image_url = "https://a.example/new.png";
  const auto changed = MUST(web::write_fetched_previews(connection_, id, before.url, newer));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->image_url, "https://a.example/new.png");
  EXPECT_EQ(changed->description, "kept");
  // Exactly one above the starting revision, so the discarded write before it used none up.
  EXPECT_EQ(changed->revision, before.revision + 1);
  EXPECT_EQ(bookmark(id).image_url, "https://a.example/new.png");
}

TEST_F(PreviewRefreshTargets, ABookmarkGoneTrashedOrMovedMeanwhileIsLeftAlone) {
  // Both values differ from what the rows below hold, so an empty result comes from the row's
  // state and not from an unchanged preview.
  const PagePreview fresh{.image_url = "https://x.example/p.png", .site_name = "X"};
  const std::int64_t trashed = add("https://a.example/", nullptr, nullptr, true);
  const std::int64_t moved = add("https://b.example/", nullptr, nullptr);
  const std::int64_t revision = bookmark(moved).revision;
  EXPECT_EQ(MUST(web::write_fetched_previews(connection_, 99, "https://a.example/", fresh)), std::nullopt);
  EXPECT_EQ(MUST(web::write_fetched_previews(connection_, trashed, "https://a.example/", fresh)), std::nullopt);
  EXPECT_EQ(MUST(web::write_fetched_previews(connection_, moved, "https://old.example/", fresh)), std::nullopt);
  EXPECT_EQ(bookmark(trashed).image_url, std::nullopt);
  EXPECT_EQ(bookmark(moved).image_url, std::nullopt);
  EXPECT_EQ(bookmark(moved).revision, revision);
}

TEST_F(PreviewRefreshTargets, AFailedWriteLeavesNothing) {
  const std::int64_t id = add("https://a.example/", nullptr, nullptr);
  // Created after add, whose own UPDATE the trigger would refuse. RAISE(ABORT) undoes the failing
  // statement but leaves an open transaction open, so the last check shows that the write rolls
  // back by itself.
  MUST(db::execute(connection_, "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON bookmarks BEGIN "
                                "SELECT RAISE(ABORT, 'refused'); END"));
  const auto written =
      web::write_fetched_previews(connection_, id, "https://a.example/", PagePreview{.site_name = "A"});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message.find("refused"), std::string::npos);
  EXPECT_FALSE(connection_.in_transaction());
}
