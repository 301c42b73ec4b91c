// Saving and reading bookmarks with their tags and previews on a real library file.
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "records/json_form.hpp"

#include "store_library.hpp"
#include "support/must.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace tessalytack::library {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test saves rows through the library's own calls, then uses raw SQL to put them into states
// such as trashed, renamed or without keys, so that the next call meets a row changed behind its
// back.
class BookmarkRows : public testing::StoreLibrary {
protected:
  // Tags left out and an empty tag list are different inputs here: the first passes no list at
  // all, the second a list with nothing in it.
  records::Bookmark save(const std::string& url, std::optional<std::vector<std::string>> tags = std::nullopt,
                         BookmarkSource source = BookmarkSource::app) {
    // The title is the url itself. The preview tests depend on this, because a title that still
    // equals the address counts as not yet given. The domain is fixed and does not follow the url.
    NewBookmark bookmark{.url = url,
                         .title = url,
                         .description = std::nullopt,
                         .image_url = std::nullopt,
                         .favicon_url = std::nullopt,
                         .domain = "example.org",
                         .collection_id = std::nullopt,
                         .tags = std::move(tags),
                         .source = source};
    auto saved = insert_bookmark(db(), bookmark);
    // The message is streamed only when the check fails, so error() is not called on a successful
    // result. After a failure the helper returns an empty bookmark and the test goes on.
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? *saved : records::Bookmark{};
  }
};

TEST_F(BookmarkRows, InsertSetsInboxBySourceAndAnswersAnExistingUrlUnchanged) {
  const auto imported = save("https://a.example/", std::vector<std::string>{}, BookmarkSource::import);
  // An import counts as sorted from the moment it is made: triaged_at takes the creation time, so
  // the row stays out of the inbox.
  EXPECT_EQ(imported.triaged_at, imported.created_at);
  EXPECT_EQ(imported.source, "import");
  EXPECT_EQ(imported.revision, 1);
  // Dereferencing needs a list to be present: a bookmark without tags carries an empty list, not a
  // missing one.
  EXPECT_THAT(*imported.tags, IsEmpty());
  EXPECT_TRUE(imported.title_key);

  const auto captured = save("https://b.example/", std::vector<std::string>{"Read later"}, BookmarkSource::extension);
  // A null triaged_at is what places a bookmark in the inbox.
  EXPECT_FALSE(captured.triaged_at);
  EXPECT_THAT(*captured.tags, ElementsAre("read later"));

  // In the trash, the same url is answered as it is: still trashed, old tags, new tags not added.
  run("UPDATE bookmarks SET deleted_at = '2024-01-01T00:00:00.000Z' WHERE url = 'https://b.example/'");
  const auto again = save("https://b.example/", std::vector<std::string>{"other"});
  EXPECT_EQ(again.id, captured.id);
  EXPECT_TRUE(again.deleted_at);
  EXPECT_THAT(*again.tags, ElementsAre("read later"));
  // Exact text: a trailing slash makes another bookmark.
  EXPECT_NE(save("https://b.example").id, captured.id);
}

// The stored form is lowercase, trimmed at both ends, with each inner run of whitespace made one
// space and the control character dropped. A name with nothing left has no form. A capital sigma
// becomes ς at the end of a word and σ elsewhere, so lowering has to look at the neighbouring
// letters.
TEST_F(BookmarkRows, TagNamesTakeOneStoredForm) {
  // The literal with the control character is split in two because a hex escape takes in all hex
  // digits that follow, and the letter b is one.
  const struct {
    const char* given;
    std::optional<std::string> stored;
  } cases[] = {
      {"Work", "work"},
      {"work ", "work"},
      {"WORK", "work"},
      {" Deep\t  Work\n", "deep work"},
      {"ΟΔΟΣ", "οδος"},
      {"ΣΑΣ ΟΔΟΣ", "σας οδος"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"a\x01"
       "b",
       "ab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tag_name_form(c.given), c.stored) << c.given;

  // Three spellings share one stored form and the blank name has none, so four given names make
  // one link and one row in tags.
  const auto bookmark = save("https://a.example/", std::vector<std::string>{"Work", "work ", "WORK", "  "});
  EXPECT_THAT(*bookmark.tags, ElementsAre("work"));
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
}

TEST_F(BookmarkRows, TagLinksFollowTagOrderAndLeaveUnusedTagsInPlace) {
  const auto first = save("https://a.example/", std::vector<std::string>{"zebra"});
  // Here zebra already exists from the first bookmark and apple is made now, so zebra comes first
  // although it was given last.
  const auto second = save("https://b.example/", std::vector<std::string>{"apple", "zebra"});
  EXPECT_THAT(*second.tags, ElementsAre("zebra", "apple")); // the order tags were first made

  const std::vector<std::string> names = {"Mango", "apple"};
  // Setting replaces the whole list: the zebra link goes, apple stays, and mango is made as the
  // third tag.
  ASSERT_TRUE(set_bookmark_tags(db(), second.id, names, "2024-01-01T00:00:00.000Z"));
  EXPECT_THAT(*MUST(bookmark_by_id(db(), second.id)).tags, ElementsAre("apple", "mango"));
  // Adding keeps the links already there. The apple link is not doubled, and zebra returns to its
  // place at the front, not the end, since order comes from the tags and not from when they were
  // linked.
  ASSERT_TRUE(add_tags_to_bookmark(db(), second.id, std::vector<std::string>{"zebra", "apple"}, "t"));
  EXPECT_THAT(*MUST(bookmark_by_id(db(), second.id)).tags, ElementsAre("zebra", "apple", "mango"));

  // An empty list removes all links of the bookmark, while zebra, apple and mango stay as tags,
  // hence the count of three.
  ASSERT_TRUE(set_bookmark_tags(db(), first.id, {}, "t"));
  EXPECT_THAT(*MUST(bookmark_by_id(db(), first.id)).tags, IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 3);
  // The bookmark row itself is not written.
  EXPECT_EQ(MUST(bookmark_by_id(db(), first.id)).revision, 1);

  // A link to a bookmark that does not exist fails on its foreign key.
  const auto missing = add_tags_to_bookmark(db(), 999, std::vector<std::string>{"x"}, "t");
  ASSERT_FALSE(missing);
  // This is SQLite's extended code for a foreign key failure: the constraint code 19 plus 3 times
  // 256.
  EXPECT_EQ(missing.error().code, 787);
}

// Many bookmarks at once, in more links than one statement takes and a count that is no multiple
// of it: every link is made once, and only the bookmarks that gained one are named.
TEST_F(BookmarkRows, TagsAddedToManyBookmarksAreLinkedOnceAndNameWhoGained) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 61; ++i)
    ids.push_back(add_row(fmt::format("https://m{}.example/", i), "m", "t"));
  // The repeated name and the capital letter check that names are brought to stored form and made
  // unique before linking: three names give two links.
  const std::vector<std::string> both = {"river", "Stone", "river"};
  const std::vector<std::string> one = {"stone"};
  // Every third bookmark already has "stone".
  std::vector<BookmarkTagNames> before;
  // Indexes 0, 3 and so on up to 60 give 21 bookmarks that start with one link.
  for (std::size_t i = 0; i < ids.size(); i += 3)
    before.push_back({ids[i], one});
  // The same object is passed to all the calls below, so the later ones also run with one that has
  // been used before.
  TagIds tag_ids;
  ASSERT_EQ(MUST(add_tags_to_bookmarks(db(), before, "t", tag_ids)).size(), before.size());

  std::vector<BookmarkTagNames> wanted;
  for (const std::int64_t id : ids)
    wanted.push_back({id, both});
  wanted.push_back({ids[0], one}); // nothing new for it
  // The 21 bookmarks with stone gain river and the other 40 gain both, so all 61 are named, in the
  // order given. The first id appears twice in the input but once in the answer.
  EXPECT_EQ(MUST(add_tags_to_bookmarks(db(), wanted, "t", tag_ids)), ids);
  // 21 links existed and 61 for river plus 40 for stone were added, which makes 122, or two for
  // each bookmark.
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags"), 2 * std::ssize(ids));
  EXPECT_EQ(count("SELECT count(DISTINCT bookmark_id) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                  "WHERE t.name = 'river'"),
            std::ssize(ids));
  // A repeat of the same request adds no link, so it names nobody.
  EXPECT_THAT(MUST(add_tags_to_bookmarks(db(), wanted, "t", tag_ids)), IsEmpty());
}

TEST_F(BookmarkRows, ReadsByIdsKeepOnlyExistingRowsOnce) {
  const auto a = save("https://a.example/", std::vector<std::string>{"one"});
  const auto b = save("https://b.example/");
  EXPECT_THAT(MUST(bookmarks_by_ids(db(), {})), IsEmpty());
  EXPECT_THAT(MUST(bookmarks_by_ids(db(), std::vector<std::int64_t>{404, 405})), IsEmpty());
  auto both = MUST(bookmarks_by_ids(db(), std::vector<std::int64_t>{b.id, a.id, b.id, 404}));
  ASSERT_EQ(both.size(), 2u);
  // Sorting by id keeps the checks below from depending on the order in which the rows are
  // returned.
  std::ranges::sort(both, {}, &records::Bookmark::id);
  // Comparing the JSON covers the whole record at once, and shows that the insert answered with
  // the same content a later read gives.
  EXPECT_EQ(records::to_json(both[0]), records::to_json(a));
  EXPECT_THAT(*both[1].tags, IsEmpty());

  // Asking for one missing id is an error of kind NoRows, whereas the read by a list of ids simply
  // leaves it out.
  const auto gone = bookmark_by_id(db(), 404);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, db::DbErrorKind::NoRows);

  // The sort keys may be null in the table, and must then read as empty values instead of failing
  // the read.
  run("UPDATE bookmarks SET title_key = NULL, site_key = NULL");
  const auto keyless = MUST(bookmark_by_id(db(), a.id));
  EXPECT_FALSE(keyless.title_key);
  EXPECT_FALSE(keyless.site_key);
}

TEST_F(BookmarkRows, PreviewsFillWhatThePersonLeftOpen) {
  const auto plain = save("https://a.example/");
  run("UPDATE bookmarks SET title = 'My own title' WHERE url = 'https://b.example/'");
  const records::PagePreview preview{.title = "Page title",
                                     .description = "About",
                                     .image_url = "https://a.example/i.png",
                                     .favicon_url = std::nullopt,
                                     .site_name = "A"};

  // The title still equals the address, so the page's title replaces it. The write raises the
  // revision from 1 to 2.
  const auto filled = MUST(store_preview(db(), plain.id, plain.url, preview));
  EXPECT_EQ(filled.title, "Page title");
  EXPECT_EQ(filled.description, "About");
  EXPECT_EQ(filled.image_url, "https://a.example/i.png");
  EXPECT_EQ(filled.site_name, "A");
  EXPECT_EQ(filled.revision, 2);

  // A typed title and a description survive a second preview.
  const auto second = MUST(store_preview(db(), plain.id, plain.url,
                                         records::PagePreview{.title = "Other",
                                                              .description = "New",
                                                              .image_url = std::nullopt,
                                                              .favicon_url = std::nullopt,
                                                              .site_name = std::nullopt}));
  EXPECT_EQ(second.title, "Page title");
  EXPECT_EQ(second.description, "About");
  // The second preview still counts as a write, although the title and description keep their
  // values.
  EXPECT_EQ(second.revision, 3);

  // Fetched for an address the bookmark no longer has: nothing changes.
  const auto stale = MUST(store_preview(db(), plain.id, "https://elsewhere.example/", preview));
  // A mismatched address is no error here: the call answers with the bookmark as it stands.
  EXPECT_EQ(stale.revision, 3);
}

TEST_F(BookmarkRows, CapturePreviewKeepsATitleChangedSinceTheCapture) {
  const auto captured = save("https://a.example/");
  // Raising the revision along with the title imitates a real edit, leaving the row at 2 while the
  // captured record still says 1.
  run("UPDATE bookmarks SET title = 'Renamed', revision = revision + 1");
  const records::PagePreview preview{.title = "Captured",
                                     .description = "Captured text",
                                     .image_url = std::nullopt,
                                     .favicon_url = "https://a.example/f.ico",
                                     .site_name = std::nullopt};
  // The revision passed is the one seen at capture. It is behind the row's, so the title is kept
  // while the empty description and icon are filled.
  const auto stored = MUST(store_capture_preview(db(), captured.id, captured.url, captured.revision, preview));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->title, "Renamed");
  EXPECT_EQ(stored->description, "Captured text");
  EXPECT_EQ(stored->favicon_url, "https://a.example/f.ico");

  // With the current revision the captured title replaces even a typed one: the revision decides,
  // not what the title says.
  const auto current = MUST(store_capture_preview(db(), captured.id, captured.url, stored->revision, preview));
  EXPECT_EQ(current->title, "Captured");
  // For another address the result is empty, so callers must test it before use.
  EXPECT_FALSE(MUST(store_capture_preview(db(), captured.id, "https://other.example/", 1, preview)));
}

TEST_F(BookmarkRows, AddedLinkPreviewFillsOnlyWhatIsMissing) {
  const records::PagePreview preview{.title = "Fetched",
                                     .description = "Fetched text",
                                     .image_url = "https://a.example/fetched.png",
                                     .favicon_url = "https://a.example/f.ico",
                                     .site_name = "A site"};
  // Saved with the address as its title, then edited elsewhere (a move raises the revision too):
  // the preview still gives it its title.
  const auto bare = save("https://a.example/");
  // The collection was already null, so what changes is the revision. This call takes no revision
  // and goes by the title still being the address.
  run("UPDATE bookmarks SET collection_id = NULL, revision = revision + 1");
  const auto filled = MUST(store_added_link_preview(db(), bare.id, bare.url, preview));
  ASSERT_TRUE(filled);
  EXPECT_EQ(filled->title, "Fetched");
  EXPECT_EQ(filled->description, "Fetched text");
  EXPECT_EQ(filled->image_url, "https://a.example/fetched.png");
  EXPECT_EQ(filled->favicon_url, "https://a.example/f.ico");
  EXPECT_EQ(filled->site_name, "A site");

  // What the adding page found, or a title renamed meanwhile, stays; only the gaps are filled.
  const auto found = save("https://b.example/");
  // The icon is left null on purpose, so that one call shows both kept values and a filled gap.
  run("UPDATE bookmarks SET title = 'Found', description = 'Found text', image_url = 'https://b.example/found.png' "
      "WHERE url = 'https://b.example/'");
  const auto kept = MUST(store_added_link_preview(db(), found.id, found.url, preview));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->title, "Found");
  EXPECT_EQ(kept->description, "Found text");
  EXPECT_EQ(kept->image_url, "https://b.example/found.png");
  EXPECT_EQ(kept->favicon_url, "https://a.example/f.ico");

  // Nothing left to fill, or the address changed meanwhile: nothing is written.
  EXPECT_FALSE(MUST(store_added_link_preview(db(), found.id, found.url, preview)));
  EXPECT_FALSE(MUST(store_added_link_preview(db(), bare.id, "https://other.example/", preview)));
  // An unchanged revision confirms that the call with nothing to fill did not touch the row.
  EXPECT_EQ(MUST(bookmark_by_id(db(), found.id)).revision, kept->revision);
}

} // namespace
} // namespace tessalytack::library
