// Importing read bookmark files into a real library file: placing folders in collections new and
// old, counting what is already there, the report, progress and the one transaction.
#include "transfer/bookmark_import.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::transfer {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Progress = std::pair<std::uint32_t, std::uint32_t>;

const values::UtcTime kNow = sys_days(2023y / November / 15) + hours(9);
constexpr const char* kNowText = "2023-11-15T09:00:00.000Z";

class BookmarkImport : public ::testing::Test {
protected:
  BookmarkImport() : db_(testing::open_fresh_library(dir_.path() / "tessalytack.db")) {}

  BookmarkImportReport import(const BookmarkFile& file, bool to_inbox = false) {
    progress_.clear();
    auto report = import_links(db_, file, to_inbox, kNow, [this](std::uint32_t done, std::uint32_t total) {
      progress_.emplace_back(done, total);
    });
    EXPECT_TRUE(report) << report.error().message;
    return report.value_or(BookmarkImportReport{});
  }
  BookmarkImportReport import_text(const std::string& html, bool to_inbox = false) {
    return import(parse_bookmark_file(html, kNow), to_inbox);
  }

  std::int64_t collection(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
    MUST(db::execute(db_, "INSERT INTO collections (uid, name, created_at, parent_id) VALUES (?1, ?1, ?2, ?3)", name,
                     kNowText, parent));
    return db_.last_insert_rowid();
  }
  // The path of the collection a saved address is in, joined by "/"; "-" for none.
  std::string placed(const std::string& url) {
    return MUST(db::query_value<std::string>(
        db_,
        "WITH RECURSIVE up(id, name, parent_id, depth) AS ("
        " SELECT c.id, c.name, c.parent_id, 0 FROM collections c JOIN bookmarks b ON b.collection_id = c.id"
        " WHERE b.url = ?1 UNION ALL"
        " SELECT c.id, c.name, c.parent_id, up.depth + 1 FROM collections c JOIN up ON c.id = up.parent_id)"
        " SELECT coalesce((SELECT group_concat(name, '/') FROM (SELECT name FROM up ORDER BY depth DESC)), '-')",
        url));
  }
  std::int64_t count(const std::string& sql) { return MUST(db::query_value<std::int64_t>(db_, sql)); }

  testing::TempDir dir_;
  db::Connection db_;
  std::vector<Progress> progress_;
};

std::string fixture(const char* name) { return testing::read_file(testing::fixtures_dir() / "bookmarks" / name); }

TEST_F(BookmarkImport, AFileComesInWithItsFoldersAndTagsAndAgainAddsNothing) {
  const auto report = import_text(fixture("firefox.html"));
  EXPECT_EQ(report.added, 6u);
  EXPECT_EQ(report.existing, 0u);
  EXPECT_EQ(report.not_web, 2u);
  EXPECT_EQ(report.repeated, 1u);
  EXPECT_EQ(report.invalid, 0u);
  ASSERT_EQ(report.skipped.size(), 3u);
  EXPECT_EQ(report.skipped[0].address, "place:parent=menu________&sort=12");
  EXPECT_THAT(report.collections, ElementsAre("Reading", "Reading/Deep", "Dev"));
  EXPECT_EQ(report.tags, 2u);
  EXPECT_EQ(report.ids.size(), 6u);
  EXPECT_THAT(progress_, ElementsAre(Progress{6, 6}));
  // The import's temporary store in memory ends with it.
  EXPECT_EQ(count("PRAGMA temp_store"), 0);

  EXPECT_EQ(placed("https://example.org/deep"), "Reading/Deep");
  EXPECT_EQ(placed("https://dev.example/blog"), "Dev");
  EXPECT_EQ(placed("https://toolbar.example/"), "-");
  EXPECT_EQ(MUST(db::query_value<std::string>(
                db_,
                "SELECT title || '|' || source || '|' || created_at || '|' || updated_at || '|' || triaged_at || "
                "'|' || domain || '|' || url_key || '|' || (SELECT group_concat(t.name, ',') FROM bookmark_tags "
                "bt JOIN tags t ON t.id = bt.tag_id WHERE bt.bookmark_id = b.id) FROM bookmarks b WHERE url = ?1",
                "https://example.org/a?x=1&y=2")),
            "Article & more|import|2023-11-14T22:13:20.000Z|2023-11-15T09:00:00.000Z|2023-11-15T09:00:00.000Z|"
            "example.org|example.org/a?x=1&y=2|news,web");
  // A link without a date gets the import's.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://dev.example/blog' AND created_at = "
                  "'2023-11-15T09:00:00.000Z'"),
            1);
  // The search index knows every new bookmark, tags included.
  EXPECT_EQ(count("SELECT count(*) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                  "WHERE tags_search MATCH 'web'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search_docsize"), 6);
  EXPECT_EQ(testing::stale_search_rows(db_), 0);
  testing::expect_search_indexes_sound(db_);
  // Every new row has the sort keys the schema's upkeep gives a row.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title_key IS NULL OR title_key IS NOT zq_sort_key(title) OR "
                  "site_key IS NOT zq_site_key(domain)"),
            0);

  const auto again = import_text(fixture("firefox.html"));
  EXPECT_EQ(again.added, 0u);
  EXPECT_EQ(again.existing, 6u);
  EXPECT_THAT(again.collections, IsEmpty());
  EXPECT_EQ(again.tags, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM collections"), 3);
}

TEST_F(BookmarkImport, SavedAndTrashedAddressesAreOnlyCounted) {
  const std::int64_t kept = collection("Kept");
  MUST(db::execute(db_,
                   "INSERT INTO bookmarks (uid, url, title, domain, collection_id, created_at, updated_at) VALUES "
                   "('u1', 'https://live.example/', 'Mine', 'live.example', ?1, ?2, ?2)",
                   kept, kNowText));
  MUST(db::execute(db_,
                   "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
                   "('u2', 'https://gone.example/', 'Gone', 'gone.example', ?1, ?1, ?1)",
                   kNowText));
  const auto report = import_text(R"(<DL><DT><H3>Elsewhere</H3><DL>
<DT><A HREF="https://live.example/" TAGS="new">Other title</A>
<DT><A HREF="https://gone.example/">Gone</A>
<DT><A HREF="https://new.example/"></A>
</DL></DL>)",
                                  true);
  EXPECT_EQ(report.added, 1u);
  EXPECT_EQ(report.existing, 1u);
  EXPECT_EQ(report.in_trash, 1u);
  EXPECT_EQ(report.tags, 0u);
  EXPECT_EQ(placed("https://live.example/"), "Kept");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://live.example/' AND title = 'Mine'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://gone.example/' AND deleted_at IS NOT NULL"), 1);
  // For the inbox, untriaged; an empty title is the address.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE url = 'https://new.example/' AND triaged_at IS NULL AND "
                  "title = 'https://new.example/'"),
            1);
  // The saved bookmarks keep their index rows beside the new one's.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search_docsize"), 3);
  EXPECT_EQ(testing::stale_search_rows(db_), 0);
}

TEST_F(BookmarkImport, FoldersFindTheirCollectionsOrMakeFreeNames) {
  const std::int64_t projects = collection("Projects");
  collection("Work", projects);
  collection("Docs");
  collection("work only");
  const auto first = import_text(R"(<DL>
<DT><H3>WORK ONLY</H3><DL><DT><A HREF="https://a.example/">a</A></DL>
<DT><H3>Work</H3><DL>
  <DT><A HREF="https://b.example/">b</A>
  <DT><H3>Docs</H3><DL><DT><A HREF="https://c.example/">c</A></DL>
</DL>
<DT><H3>Work</H3><DL><DT><A HREF="https://d.example/">d</A></DL>
</DL>)");
  // A top-level name in another letter case is the same collection; Work lies inside Projects, so
  // the top-level folder Work gets a free name, and so does Docs below it.
  EXPECT_EQ(placed("https://a.example/"), "work only");
  EXPECT_EQ(placed("https://b.example/"), "Work 2");
  EXPECT_EQ(placed("https://c.example/"), "Work 2/Docs (Work 2)");
  EXPECT_EQ(placed("https://d.example/"), "Work 2");
  EXPECT_THAT(first.collections, ElementsAre("Work 2", "Work 2/Docs (Work 2)"));

  // A newer file of the same browser: the links saved by the first import vouch for Work 2 and
  // Docs (Work 2), so new links of those folders join them.
  const auto second = import_text(R"(<DL>
<DT><H3>Work</H3><DL>
  <DT><A HREF="https://b.example/">b</A>
  <DT><A HREF="https://e.example/">e</A>
  <DT><H3>Docs</H3><DL><DT><A HREF="https://c.example/">c</A><DT><A HREF="https://f.example/">f</A></DL>
</DL></DL>)");
  EXPECT_EQ(placed("https://e.example/"), "Work 2");
  EXPECT_EQ(placed("https://f.example/"), "Work 2/Docs (Work 2)");
  EXPECT_THAT(second.collections, IsEmpty());

  // With Docs (Work 2) taken by a collection elsewhere, the next free name is counted.
  MUST(db::execute(db_, "UPDATE collections SET parent_id = NULL WHERE name = 'Docs (Work 2)'"));
  MUST(db::execute(db_, "DELETE FROM bookmarks"));
  const auto third = import_text(R"(<DL>
<DT><H3>Work</H3><DL><DT><H3>Docs</H3><DL><DT><A HREF="https://g.example/">g</A></DL></DL></DL>)");
  EXPECT_EQ(placed("https://g.example/"), "Work 2/Docs (Work 2) 2");
  EXPECT_THAT(third.collections, ElementsAre("Work 2/Docs (Work 2) 2"));
}

TEST_F(BookmarkImport, ProgressAndTheListOfSkippedEntries) {
  std::string html = "<DL>";
  for (int i = 0; i < 250; ++i)
    html += "<DT><A HREF=\"https://x.example/" + std::to_string(i) + "\">x</A><DT><A HREF=\"ftp://f/" +
            std::to_string(i) + "\">f</A>";
  const auto report = import_text(html + "</DL>");
  EXPECT_THAT(progress_, ElementsAre(Progress{100, 250}, Progress{200, 250}, Progress{250, 250}));
  EXPECT_EQ(report.not_web, 250u);
  ASSERT_EQ(report.skipped.size(), 200u);
  EXPECT_EQ(report.skipped.back().address, "ftp://f/199");
  // The ids come in document order across the statements that insert a hundred rows each.
  ASSERT_EQ(report.ids.size(), 250u);
  for (std::size_t i = 0; i < report.ids.size(); ++i)
    EXPECT_EQ(MUST(db::query_value<std::string>(db_, "SELECT url FROM bookmarks WHERE id = ?1", report.ids[i])),
              "https://x.example/" + std::to_string(i));

  const auto empty = import_text("<DL><DT><A HREF=\"javascript:x\">j</A></DL>");
  EXPECT_THAT(progress_, IsEmpty());
  EXPECT_EQ(empty.added, 0u);
  EXPECT_EQ(empty.not_web, 1u);
}

TEST_F(BookmarkImport, AFailureLeavesTheLibraryAsItWas) {
  MUST(db_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON bookmarks WHEN NEW.url = 'https://z.example/' "
                         "BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
  const auto failed = import_links(db_,
                                   parse_bookmark_file(R"(<DL><DT><H3>New</H3><DL>
<DT><A HREF="https://y.example/" TAGS="fresh">y</A><DT><A HREF="https://z.example/">z</A></DL></DL>)",
                                                       kNow),
                                   false, kNow, {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("refused here"));
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM bookmarks) + (SELECT count(*) FROM collections) + "
                  "(SELECT count(*) FROM tags) + (SELECT count(*) FROM bookmarks_search_docsize) + "
                  "(SELECT count(*) FROM tags_search)"),
            0);
  // The upkeep of the index runs again for what follows.
  import_text(R"(<DL><DT><A HREF="https://w.example/">after</A></DL>)");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH 'after'"), 1);
}

// An import of many more links than the library holds builds the indexes again after its rows;
// they come back as they were defined and hold every row, and a failure takes the whole of it
// back, indexes included.
TEST_F(BookmarkImport, ALargeImportLeavesTheIndexesAsDefinedAndWhole) {
  const std::string schema_sql =
      "SELECT group_concat(name || ':' || coalesce(sql, ''), '|') FROM (SELECT name, sql FROM sqlite_schema "
      "ORDER BY name)";
  const std::string before = MUST(db::query_value<std::string>(db_, schema_sql));
  std::string html = "<DL><DT><H3>Big</H3><DL>";
  constexpr int kLinks = 12'000;
  for (int i = 0; i < kLinks; ++i)
    html += "<DT><A HREF=\"https://site" + std::to_string(i % 50) + ".example/" + std::to_string(i) + "\" TAGS=\"t" +
            std::to_string(i % 7) + ",u" + std::to_string(i % 3) + "\">Title " + std::to_string(i) + "</A>";
  html += "</DL></DL>";

  MUST(db_.execute_batch("CREATE TEMP TRIGGER refuse BEFORE INSERT ON bookmarks WHEN NEW.url = "
                         "'https://site49.example/11999' BEGIN SELECT RAISE(ABORT, 'refused here'); END;"));
  ASSERT_FALSE(import_links(db_, parse_bookmark_file(html, kNow), false, kNow, {}));
  MUST(db_.execute_batch("DROP TRIGGER temp.refuse;"));
  EXPECT_EQ(MUST(db::query_value<std::string>(db_, schema_sql)), before);
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM bookmarks) + (SELECT count(*) FROM bookmark_tags)"), 0);

  const auto report = import_text(html);
  EXPECT_EQ(report.added, static_cast<std::uint32_t>(kLinks));
  EXPECT_EQ(MUST(db::query_value<std::string>(db_, schema_sql)), before);
  EXPECT_EQ(MUST(db::query_value<std::string>(db_, "PRAGMA integrity_check")), "ok");
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags"), 2 * kLinks);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_domain WHERE domain = 'site7.example' "
                  "AND deleted_at IS NULL"),
            kLinks / 50);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags INDEXED BY idx_bookmark_tags_tag WHERE tag_id = (SELECT id "
                  "FROM tags WHERE name = 't3')"),
            (kLinks + 3) / 7);
  EXPECT_EQ(testing::stale_search_rows(db_), 0);
  testing::expect_search_indexes_sound(db_);
}

// A large import keeps some partial indexes and builds the others again; either way each holds
// exactly the rows its condition picks: the import's own in the inbox when asked, and the rows
// that were there before.
TEST_F(BookmarkImport, ALargeImportKeepsThePartialIndexesWhole) {
  MUST(db::execute(db_,
                   "INSERT INTO bookmarks (uid, url, title, domain, is_favorite, created_at, updated_at, reading_at) "
                   "VALUES ('u1', 'https://fav.example/', 'Fav', 'fav.example', 1, ?1, ?1, ?1)",
                   kNowText));
  MUST(db::execute(db_,
                   "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
                   "('u2', 'https://gone.example/', 'Gone', 'gone.example', ?1, ?1, ?1)",
                   kNowText));
  constexpr int kLinks = 12'000;
  for (const bool to_inbox : {false, true}) {
    std::string html = "<DL>";
    for (int i = 0; i < kLinks; ++i)
      html += "<DT><A HREF=\"https://site.example/" + std::to_string(to_inbox) + "/" + std::to_string(i) + "\">T</A>";
    html += "</DL>";
    const auto report = import_text(html, to_inbox);
    EXPECT_EQ(report.added, static_cast<std::uint32_t>(kLinks)) << to_inbox;
    EXPECT_EQ(MUST(db::query_value<std::string>(db_, "PRAGMA integrity_check")), "ok") << to_inbox;
  }
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_inbox "
                  "WHERE triaged_at IS NULL AND deleted_at IS NULL AND created_at > ''"),
            kLinks + 1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_favorites "
                  "WHERE is_favorite = 1 AND deleted_at IS NULL AND created_at > ''"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_trash WHERE deleted_at IS NOT NULL"), 1);
}

// A large import into a small library writes its pages in order, so it keeps few of them in
// memory until the commit, and the library's cache has its usual size again afterwards.
TEST_F(BookmarkImport, ALargeImportHoldsFewOfItsPagesInMemory) {
  std::string html = "<DL><DT><H3>Big</H3><DL>";
  constexpr int kLinks = 12'000;
  // Long titles, so that the rows and their search index fill far more than the import keeps.
  const std::string words = "harbour lantern quiet meadow copper violet ";
  std::string long_title;
  while (long_title.size() < 600)
    long_title += words;
  for (int i = 0; i < kLinks; ++i)
    html += "<DT><A HREF=\"https://site" + std::to_string(i % 50) + ".example/" + std::to_string(i) + "\">" +
            long_title + std::to_string(i) + "</A>";
  html += "</DL></DL>";
  const auto usual = MUST(db::query_value<std::int64_t>(db_, "PRAGMA cache_size"));

  const auto report = import_text(html);
  ASSERT_EQ(report.added, static_cast<std::uint32_t>(kLinks));
  const auto file_bytes = MUST(
      db::query_value<std::int64_t>(db_, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"));
  ASSERT_GT(file_bytes, 24 << 20) << "the library must be far larger than the pages the import keeps";
  int used = 0;
  int highest = 0;
  sqlite3_db_status(db_.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
  EXPECT_LT(used, 9 << 20);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(db_, "PRAGMA cache_size")), usual);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE title LIKE '% 11999'"), 1);
}

} // namespace
} // namespace tessalytack::transfer
