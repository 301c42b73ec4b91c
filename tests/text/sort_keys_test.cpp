/*
 * Checks the SQL functions zq_sort_key and zq_site_key and the title_key and site_key columns
 * filled from them. The functions belong to a connection and follow one language at a time, while
 * the language and key version behind the stored keys are rows in app_settings. ensure_sort_keys
 * brings the two together: it returns true after a rebuild, false when language and version
 * already match, and an error when the rebuild fails. The tests therefore look at the functions,
 * the settings, the keys and the indexes after a call. A last test covers id lists passed to SQL
 * as JSON.
 */
#include "sorting/sort_functions.hpp"
#include "sorting/sort_keys.hpp"
#include "text/sort_library.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unicode/uversion.h>

namespace {

using namespace tessalytack::sorting;
using tessalytack::testing::SortLibrary;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Whether the registered zq_sort_key puts ä after z, as Swedish does and German does not.
bool sorts_as_swedish(SortLibrary& library) {
  // Keys are blobs, which SQLite compares byte by byte, and a true comparison comes back as the
  // text "1".
  return library.text("SELECT zq_sort_key('ä') > zq_sort_key('z')") == "1";
}

// The id settles ties between equal keys, such as those of titles that differ only in case.
std::vector<std::string> titles_by_key(SortLibrary& library) {
  return library.column("SELECT title FROM bookmarks ORDER BY title_key, id");
}

TEST(SortFunctions, SiteKeyDropsOneLeadingWww) {
  SortLibrary library;
  const char* same[][2] = {
      {"zq_site_key('WWW.Example.org')", "zq_sort_key('Example.org')"},
      {"zq_site_key('www.example.org')", "zq_site_key('example.org')"},
      {"zq_site_key('wWw.example.org')", "zq_sort_key('example.org')"},
      {"zq_site_key('www.')", "zq_sort_key('')"},
      {"zq_site_key('www.www.x')", "zq_sort_key('www.x')"},
      {"zq_site_key('wwwexample.org')", "zq_sort_key('wwwexample.org')"},
      {"zq_site_key('www')", "zq_sort_key('www')"},
  };
  for (const auto& pair : same)
    EXPECT_EQ(library.text(fmt::format("SELECT {} = {}", pair[0], pair[1])), "1") << pair[0];
  EXPECT_EQ(library.text("SELECT zq_site_key('wwwexample.org') = zq_sort_key('example.org')"), "0");
}

TEST(SortFunctions, NonTextArgumentsFailTheStatementAndEmptyTextIsAKey) {
  SortLibrary library;
  const struct {
    const char* call;
    const char* message;
  } failures[] = {
      {"zq_sort_key(NULL)", "zq_sort_key expects text, not NULL"},
      {"zq_sort_key(5)", "zq_sort_key expects text, not an integer"},
      {"zq_sort_key(1.5)", "zq_sort_key expects text, not a real number"},
      {"zq_site_key(x'41')", "zq_site_key expects text, not a blob"},
      {"zq_sort_key(CAST(x'61ff' AS TEXT))", "zq_sort_key: the text is not valid UTF-8"},
  };
  for (const auto& failure : failures)
    EXPECT_EQ(library.failure_of(fmt::format("SELECT {}", failure.call)), failure.message);
  // A key for empty text is still a blob, not NULL, so it can be stored and compared like the
  // others.
  EXPECT_EQ(library.text("SELECT typeof(zq_sort_key('')) || typeof(zq_site_key('www.'))"), "blobblob");
  // SQLite itself rejects the extra argument, so the message is its own wording.
  EXPECT_EQ(library.failure_of("SELECT zq_sort_key('a', 'b')"), "wrong number of arguments to function zq_sort_key()");
}

TEST(SortFunctions, KeysOrderTitlesAndTriggersKeepThemCurrent) {
  SortLibrary library;
  for (const char* title : {"item 10", "Zebra", "item 9", "apple", "Äpfel", "APPLE"})
    library.add_bookmark(title, "example.org");
  // "Äpfel" comes before "apple" because the third letters, f and p, decide before the accent
  // counts. "apple" and "APPLE" share a key and follow their ids.
  EXPECT_THAT(titles_by_key(library), ElementsAre("Äpfel", "apple", "APPLE", "item 9", "item 10", "Zebra"));
  library.run("UPDATE bookmarks SET title = 'aardvark' WHERE title = 'Zebra'");
  EXPECT_THAT(titles_by_key(library), ElementsAre("aardvark", "Äpfel", "apple", "APPLE", "item 9", "item 10"));
}

TEST(SortFunctions, RegisteringAgainReplacesFunctionsUnderLiveStatements) {
  SortLibrary library;
  library.add_bookmark("ä", "example.org");
  library.add_bookmark("z", "example.org");
  auto cached = library.connection().prepare_cached("SELECT zq_sort_key(title) FROM bookmarks");
  ASSERT_TRUE(cached.has_value());
  // SQLite refuses to replace a function while a statement on the connection is running, so both a
  // cached and a plain statement are left unfinished to put registration to that test.
  ASSERT_EQ((*cached)->step(), true); // left part way through its rows
  auto plain = library.connection().prepare("SELECT zq_site_key(domain) FROM bookmarks");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->step(), true);
  ASSERT_TRUE(register_sort_functions(library.connection(), "sv").has_value());
  EXPECT_TRUE(sorts_as_swedish(library));
  // The statements that were reset run again, now with the new functions.
  EXPECT_EQ((*cached)->step(), true);
  EXPECT_EQ(plain->step(), true);
  // Both statements are part way through their rows again, so this repeats the replacement under
  // the same conditions.
  ASSERT_TRUE(register_sort_functions(library.connection(), "de").has_value());
  EXPECT_FALSE(sorts_as_swedish(library));
}

TEST(SortFunctions, FollowTheStoredLanguage) {
  SortLibrary library;
  // No language is stored yet, and that is not an error.
  ASSERT_TRUE(sort_functions_for_setting(library.connection()).has_value());
  EXPECT_FALSE(sorts_as_swedish(library));
  library.run("INSERT INTO app_settings VALUES ('sort_language', 'sv')");
  ASSERT_TRUE(sort_functions_for_setting(library.connection()).has_value());
  EXPECT_TRUE(sorts_as_swedish(library));
  // An unreadable setting counts as absent.
  library.run("DROP TABLE app_settings");
  ASSERT_TRUE(sort_functions_for_setting(library.connection()).has_value());
  EXPECT_FALSE(sorts_as_swedish(library));
}

// Gives each test six live bookmarks and one in the trash, with titles whose order differs between
// German and Swedish. No sort language is stored at this point, so a test's first ensure_sort_keys
// call has to build the keys.
class SortKeys : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char* title : {"zebra", "ål", "äpple", "Apfel", "item 10", "item 9"})
      library_.add_bookmark(title, "www.example.org");
    library_.add_bookmark("öl", "WWW.Shop.example", true);
  }

  // Gives nullopt when there is no such row, which differs from a row holding empty text.
  std::optional<std::string> setting(const char* key) {
    return library_.text(fmt::format("SELECT value FROM app_settings WHERE key = '{}'", key));
  }
  std::vector<std::string> indexes() {
    return library_.column("SELECT name || ': ' || sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
  }
  // Hex turns the blobs into text that can be compared, and ordering by id lets two snapshots line
  // up row by row.
  std::vector<std::string> stored_keys() {
    return library_.column("SELECT hex(title_key) || '/' || hex(site_key) FROM bookmarks ORDER BY id");
  }
  // Whether every stored key is what the registered functions give now.
  bool keys_are_current() {
    // IS NOT treats NULL as an ordinary value. With <> a missing key would compare as NULL and go
    // uncounted.
    return library_.text("SELECT count(*) FROM bookmarks WHERE title_key IS NOT zq_sort_key(title) "
                         "OR site_key IS NOT zq_site_key(domain)") == "0";
  }

  SortLibrary library_;
};

TEST_F(SortKeys, FirstSortBuildsKeysForEnglishOnce) {
  const auto before = indexes();
  // Clearing the keys first proves that the call below writes them.
  library_.run("UPDATE bookmarks SET title_key = NULL, site_key = NULL");
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "en"), true);
  EXPECT_TRUE(keys_are_current());
  EXPECT_EQ(setting("sort_language"), "en");
  EXPECT_EQ(setting("sort_keys"), sort_keys_version());
  EXPECT_EQ(indexes(), before);

  // This counter covers rows changed since the connection was opened, so an equal value later
  // means the second call wrote nothing.
  const int changes = sqlite3_total_changes(library_.handle());
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "en"), false);
  EXPECT_EQ(sqlite3_total_changes(library_.handle()), changes);
}

TEST_F(SortKeys, AnotherLanguageRebuildsEveryRowAndBothIndexes) {
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "de"), true);
  // German treats å, ä and ö as accented a and o, so "ål" leads because l comes before p. Swedish,
  // below, places them after z as separate letters.
  EXPECT_THAT(titles_by_key(library_), ElementsAre("ål", "Apfel", "äpple", "item 9", "item 10", "öl", "zebra"));
  const auto before = indexes();
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  EXPECT_THAT(titles_by_key(library_), ElementsAre("Apfel", "item 9", "item 10", "zebra", "ål", "äpple", "öl"));
  EXPECT_TRUE(keys_are_current()); // the trashed row too
  EXPECT_EQ(setting("sort_language"), "sv");
  EXPECT_EQ(indexes(), before);
  // INDEXED BY makes the statement fail if the index is missing or unusable, so this also shows
  // the index works after the rebuild. The trashed seventh row is left out.
  EXPECT_EQ(library_.text("SELECT count(*) FROM bookmarks INDEXED BY idx_bookmarks_site WHERE deleted_at IS NULL "
                          "AND site_key > x''"),
            "6");
}

TEST_F(SortKeys, OutdatedVersionRebuildsTheSameLanguage) {
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  // Only the stored version changes, so the rebuild that follows cannot be due to the language.
  library_.run("UPDATE app_settings SET value = '2.3.0' WHERE key = 'sort_keys'");
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  EXPECT_EQ(setting("sort_keys"), sort_keys_version());
}

TEST_F(SortKeys, UnparsableTagIsKeptAndSortsAsEnglish) {
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "no such tag!"), true);
  // The tag is stored as given, not as the English it falls back to. The next call can then match
  // it and return false.
  EXPECT_EQ(setting("sort_language"), "no such tag!");
  EXPECT_FALSE(sorts_as_swedish(library_));
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "no such tag!"), false);
  EXPECT_EQ(ensure_sort_keys(library_.connection(), ""), true);
  EXPECT_EQ(setting("sort_language"), "");
}

TEST_F(SortKeys, FailedRebuildKeepsEverythingAndTheOldLanguage) {
  ASSERT_EQ(ensure_sort_keys(library_.connection(), "de"), true);
  // Long titles, so that their new keys need pages the file may not grow by.
  library_.run("BEGIN");
  // The first letter cycles through the alphabet and the number keeps each title distinct.
  for (int i = 0; i < 1000; ++i)
    library_.add_bookmark(fmt::format("{} {}", std::string(300, static_cast<char>('a' + i % 26)), i), "example.org");
  library_.run("COMMIT");
  // One-byte keys take up almost no space, so the real keys will need far more than the file
  // holds.
  library_.run("UPDATE bookmarks SET title_key = x'00', site_key = x'00'");
  // VACUUM gives free pages back to the file system, leaving no slack for the rebuild to use. It
  // cannot run inside a transaction, so it has to follow the COMMIT.
  library_.run("VACUUM");
  // The snapshots are taken after the shrinking, since this is the state a failed rebuild has to
  // leave behind.
  const auto keys = stored_keys();
  const auto index_rows = indexes();
  const auto pages = library_.text("PRAGMA page_count");
  // With the limit at the current size the file cannot grow by a single page, which forces
  // SQLITE_FULL.
  library_.run(fmt::format("PRAGMA max_page_count = {}", *pages));

  const auto result = ensure_sort_keys(library_.connection(), "sv");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().primary_code(), SQLITE_FULL);
  EXPECT_THAT(result.error().message, HasSubstr("full"));
  EXPECT_EQ(stored_keys(), keys);
  EXPECT_EQ(indexes(), index_rows);
  EXPECT_EQ(setting("sort_language"), "de");
  // A rollback in the database does not undo a function registration, so the old language has to
  // be checked on the connection as well.
  EXPECT_FALSE(sorts_as_swedish(library_));
  // Autocommit is on only when no transaction is left open.
  EXPECT_EQ(sqlite3_get_autocommit(library_.handle()), 1);

  // With room to grow the same call succeeds, so the failure left nothing behind that blocks a
  // retry.
  library_.run("PRAGMA max_page_count = 1000000");
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  EXPECT_TRUE(sorts_as_swedish(library_));
}

TEST_F(SortKeys, WorksInsideTheCallersTransaction) {
  library_.run("BEGIN");
  // SQLite does not allow a BEGIN inside a transaction, so the rebuild has to join the open one
  // and leave its end to the caller. The rollback then removes the setting.
  EXPECT_EQ(ensure_sort_keys(library_.connection(), "sv"), true);
  library_.run("ROLLBACK");
  EXPECT_EQ(setting("sort_language"), std::nullopt);
}

TEST(SortKeysVersion, NamesTheCollationThatMadeTheKeys) {
  // Keys of the ICU this program was checked with carry the plain text; any other ICU its own.
  UVersionInfo icu{};
  u_getVersion(icu);
  // Only the major and minor numbers count, so a patch release of 72.1 still gets the plain text.
  if (icu[0] == 72 && icu[1] == 1)
    EXPECT_EQ(sort_keys_version(), "2.4.0");
  else
    EXPECT_THAT(sort_keys_version(), ::testing::StartsWith("2.4.0+icu"));
}

TEST(IdList, ExpandsInSqlWithItsOrderAndRepeats) {
  SortLibrary library;
  // The first id is the largest 64-bit integer. A detour through a double would round it, so its
  // exact digits show that the value stays an integer all the way.
  const std::int64_t ids[] = {9223372036854775807, 3, 3, -2};
  EXPECT_THAT(library.column(fmt::format("SELECT value FROM json_each('{}')", tessalytack::values::ids_to_json(ids))),
              ElementsAre("9223372036854775807", "3", "3", "-2"));
  EXPECT_EQ(library.text("SELECT count(*) FROM bookmarks WHERE id IN (SELECT value FROM json_each('[]'))"), "0");
}

} // namespace
