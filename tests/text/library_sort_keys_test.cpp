// The sort-language change on a library file with the whole current schema.
#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_db/library_functions.hpp"
#include "library_db/schema.hpp"
#include "sorting/sort_keys.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tessalytack;
using ::testing::ElementsAre;

// Rows come back in query order, so the SQL passed in needs an ORDER BY that settles ties.
std::vector<std::string> column(db::Connection& connection, std::string_view sql) {
  return MUST(db::collect_rows(connection, sql));
}

TEST(LibrarySortKeys, LanguageChangeRebuildsKeysAndIndexesOfTheSchema) {
  tessalytack::testing::TempDir dir;
  db::Connection connection = MUST(db::Connection::open(dir / "tessalytack.db", db::OpenMode::ReadWriteCreate));
  MUST(library_db::register_library_functions(connection));
  // One transaction around the steps means the schema is created whole or not at all.
  auto schema = MUST(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  MUST(library_db::run_schema_steps(connection, 0, library_db::kLibrarySchemaVersion, {}));
  MUST(schema.commit());
  int id = 0;
  for (const char* title : {"zebra", "ål", "äpple", "Apfel", "item 10", "item 9"}) {
    // Counting from 1 gives each row its own uid and url, and marks the first row for the trash
    // below.
    ++id;
    // Only "zebra" has a true ?4 and gets a deletion time; a CASE without ELSE leaves NULL in the
    // other rows.
    MUST(db::execute(connection,
                     "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) "
                     "VALUES (?1, ?2, ?3, 'www.example.org', '2025-01-01T00:00:00.000Z', "
                     "'2025-01-01T00:00:00.000Z', CASE WHEN ?4 THEN '2025-02-01T00:00:00.000Z' END)",
                     fmt::format("uid-{}", id), fmt::format("https://example.org/{}", id), title, id == 1));
  }
  // Taken before the language change, so that an index lost or altered by the rebuild shows up as
  // a difference.
  const auto indexes =
      column(connection, "SELECT sql FROM sqlite_master WHERE name LIKE 'idx_bookmarks_%' ORDER BY name");

  EXPECT_EQ(sorting::ensure_sort_keys(connection, "sv"), true);
  // Swedish puts å and ä after z. The query does not filter on deleted_at, so the trashed "zebra"
  // must have its new key too.
  EXPECT_THAT(column(connection, "SELECT title FROM bookmarks ORDER BY title_key, id"),
              ElementsAre("Apfel", "item 9", "item 10", "zebra", "ål", "äpple"));
  EXPECT_EQ(column(connection, "SELECT sql FROM sqlite_master WHERE name LIKE 'idx_bookmarks_%' ORDER BY name"),
            indexes);
  // "sort_keys" sorts before "sort_language", so the version is the first value.
  EXPECT_THAT(column(connection, "SELECT value FROM app_settings WHERE key IN ('sort_language', 'sort_keys') "
                                 "ORDER BY key"),
              ElementsAre(sorting::sort_keys_version(), "sv"));
  // Language and version now match what is stored, so nothing is rebuilt.
  EXPECT_EQ(sorting::ensure_sort_keys(connection, "sv"), false);
}

} // namespace
