/*
 * Reads rows of an in-memory library through the shared column list and checks the records they
 * give. One test compares the whole JSON text of a full row and of a sparse one; the other spoils
 * one column at a time and expects the matching kind of error. Both use the same two tables, so a
 * column added to kBookmarkColumns has to be added to the tables here as well.
 */
#include "records/bookmark_row.hpp"

#include "db/rows.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tessalytack::records {
namespace {

// Just the columns the bookmark column list reads.
constexpr std::string_view kTables = R"(
  CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, url TEXT, title TEXT, description TEXT, image_url TEXT,
    favicon_url TEXT, site_name TEXT, domain TEXT, notes TEXT, is_favorite INTEGER, collection_id INTEGER,
    created_at TEXT, updated_at TEXT, revision INTEGER, triaged_at TEXT, deleted_at TEXT, source TEXT,
    title_key BLOB, site_key BLOB, source_name TEXT, reading_at TEXT, reading_progress REAL, read_at TEXT);
  CREATE TABLE offline_copies (bookmark_id INTEGER PRIMARY KEY, saved_at TEXT);
  INSERT INTO bookmarks VALUES (9007199254740993, 'https://example.org/a', 'A', 'About', 'https://example.org/i.png',
    'https://example.org/f.ico', 'Example', 'example.org', 'mine', 1, 3, '2024-05-01T10:00:00.000Z',
    '2024-05-02T10:00:00.000Z', 4, '2024-05-03T00:00:00.000Z', NULL, 'feed', x'2b3c', x'4d', 'News',
    '2024-05-04T00:00:00.000Z', 0.25, NULL);
  INSERT INTO offline_copies VALUES (9007199254740993, '2024-05-05T00:00:00.000Z');
  INSERT INTO bookmarks VALUES (2, 'https://example.org/b', 'https://example.org/b', NULL, NULL, NULL, NULL,
    'example.org', NULL, 0, NULL, '2024-05-01T10:00:00.000Z', '2024-05-01T10:00:00.000Z', 1, NULL, NULL, NULL,
    NULL, x'', NULL, NULL, 0, NULL);
)";

// Gives a new database on each call, so a change made for one case cannot reach the next. The full
// row's id is 9007199254740993, one more than 2 to the power of 53, which a double cannot hold: an
// id that passed through one would end in 992 in the JSON.
db::Connection library_with_two_bookmarks() {
  db::Connection connection = MUST(db::Connection::open_in_memory());
  MUST(connection.execute_batch(kTables));
  return connection;
}

TEST(BookmarkRow, ReadsTheColumnListIntoTheRecord) {
  db::Connection connection = library_with_two_bookmarks();
  // Descending order puts the full row first and the row with id 2 second. The statement names the
  // bookmarks table alone, so the column list itself has to look up the saved time in
  // offline_copies.
  const std::string sql = fmt::format("SELECT {} FROM bookmarks ORDER BY id DESC", db::kBookmarkColumns);
  const auto bookmarks = db::query_rows(connection, sql, bookmark_from_row);
  ASSERT_TRUE(bookmarks.has_value()) << bookmarks.error().message;
  ASSERT_EQ(bookmarks->size(), 2U);
  // The stored keys are written as upper-case hex, so the blob x'2b3c' gives 2B3C, and the stored
  // 1 of is_favorite becomes true. Tags have no column here and stay null.
  EXPECT_EQ(to_json_text((*bookmarks)[0]),
            R"({"id":9007199254740993,"url":"https://example.org/a","title":"A","description":"About",)"
            R"("image_url":"https://example.org/i.png","favicon_url":"https://example.org/f.ico",)"
            R"("site_name":"Example","domain":"example.org","notes":"mine","is_favorite":true,"collection_id":3,)"
            R"("created_at":"2024-05-01T10:00:00.000Z","updated_at":"2024-05-02T10:00:00.000Z","tags":null,)"
            R"("revision":4,"triaged_at":"2024-05-03T00:00:00.000Z","deleted_at":null,"source":"feed",)"
            R"("source_name":"News","title_key":"2B3C","site_key":"4D","reading_at":"2024-05-04T00:00:00.000Z",)"
            R"("reading_progress":0.25,"read_at":null,"offline_at":"2024-05-05T00:00:00.000Z"})");
  // No stored keys (NULL or empty) leave both keys out.
  EXPECT_EQ(to_json_text((*bookmarks)[1]),
            R"({"id":2,"url":"https://example.org/b","title":"https://example.org/b","description":null,)"
            R"("image_url":null,"favicon_url":null,"site_name":null,"domain":"example.org","notes":null,)"
            R"("is_favorite":false,"collection_id":null,"created_at":"2024-05-01T10:00:00.000Z",)"
            R"("updated_at":"2024-05-01T10:00:00.000Z","tags":null,"revision":1,"triaged_at":null,)"
            R"("deleted_at":null,"source":null,"reading_at":null,"reading_progress":0.0,"read_at":null,)"
            R"("offline_at":null})");
}

TEST(BookmarkRow, ColumnsOfTheWrongKindFailTheRow) {
  // Each change spoils one column of the second row. SQLite keeps text that is no number as text
  // even in a REAL column, so 'half' has the wrong type. 4294967296 is an integer but too large
  // for 32 bits, hence out of range. The byte ff as a blob is the wrong type, while the same byte
  // cast to TEXT passes as text and then fails as UTF-8.
  const std::pair<std::string_view, db::DbErrorKind> cases[] = {
      {"UPDATE bookmarks SET title = NULL WHERE id = 2", db::DbErrorKind::WrongType},
      {"UPDATE bookmarks SET is_favorite = 4294967296 WHERE id = 2", db::DbErrorKind::OutOfRange},
      {"UPDATE bookmarks SET reading_progress = 'half' WHERE id = 2", db::DbErrorKind::WrongType},
      {"UPDATE bookmarks SET notes = x'ff' WHERE id = 2", db::DbErrorKind::WrongType},
      {"UPDATE bookmarks SET url = CAST(x'ff' AS TEXT) WHERE id = 2", db::DbErrorKind::InvalidUtf8},
  };
  for (const auto& [change, kind] : cases) {
    db::Connection connection = library_with_two_bookmarks();
    MUST(connection.execute_batch(change));
    const std::string sql = fmt::format("SELECT {} FROM bookmarks WHERE id = ?1", db::kBookmarkColumns);
    const auto bookmark = db::query_row(connection, sql, bookmark_from_row, std::int64_t{2});
    // The kind of error exists only for a row that failed, so this has to stop the test before the
    // next line reads it.
    ASSERT_FALSE(bookmark.has_value()) << change;
    EXPECT_EQ(bookmark.error().kind, kind) << change << ": " << bookmark.error().message;
  }
}

} // namespace
} // namespace tessalytack::records
