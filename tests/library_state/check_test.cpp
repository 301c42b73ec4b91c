/*
 * Checks how library files are judged, copied and opened for reading, using real files in
 * temporary folders. Each test builds its file, may damage it, and compares the result as text or
 * as a count. The expected damage findings are not written out: the tests run the quick check on
 * the same file and expect its text inside the larger message. That keeps them independent of how
 * the findings are worded, but such a comparison holds only if the file stays unchanged between
 * the two checks.
 */
#include "library_files.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_state/check.hpp"
#include "records/json_form.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <functional>
#include <vector>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::damage_an_index;
using tessalytack::testing::make_database;
using tessalytack::testing::make_library;
using tessalytack::testing::open_plain;
using tessalytack::testing::TempDir;
using tessalytack::testing::write_file;
using ::testing::StartsWith;

// Flattens both outcomes into one string so a table row can hold either: a success gives "count
// 2", a problem gives its JSON object, which starts with a brace and so can't be mistaken for a
// count.
std::string outcome_json(const std::expected<std::uint32_t, LibraryProblem>& outcome) {
  if (outcome)
    return fmt::format("count {}", *outcome);
  return records::to_json_text(outcome.error());
}

// An empty optional from the check means nothing was found and becomes "healthy". The file is
// opened anew on each call, so damage done between two calls is seen by the second.
std::string quick_check_text(const fs::path& file) {
  db::Connection reader = MUST(open_library_connection(file, db::OpenMode::ReadOnly));
  return MUST(quick_check_library(reader)).value_or("healthy");
}

TEST(InspectLibraryFile, JudgesPickedFiles) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected; // @FINDINGS@ stands for the file's quick check
  };
  const std::vector<Case> cases = {
      {"text file", [](const fs::path& file) { write_file(file, "hello\n"); }, R"({"problem":"not_database"})"},
      {"another program's database",
       [](const fs::path& file) { make_database(file, 0x12345678, 0, "CREATE TABLE t (x);"); },
       R"({"problem":"not_ours"})"},
      {"earlier build", [](const fs::path& file) { make_database(file, 0, 1, "CREATE TABLE bookmarks (x);"); },
       R"({"problem":"not_ours"})"},
      {"newer library", [](const fs::path& file) { make_library(file, 20); },
       R"({"problem":"newer","schema":20,"supported":19})"},
      {"damaged library",
       [](const fs::path& file) {
         make_library(file, 19);
         damage_an_index(file);
       },
       R"({"problem":"damaged","detail":"@FINDINGS@"})"},
      {"our id at a negative version",
       [](const fs::path& file) {
         // The file is a sound library except for its version, so the expected detail names the
         // version and not quick check findings.
         make_library(file, 19);
         MUST(open_plain(file).execute_batch("PRAGMA user_version = -1"));
       },
       R"({"problem":"damaged","detail":"user_version -1 is no schema of the library"})"},
      {"missing file", [](const fs::path&) {}, R"({"problem":"unreadable","detail":"unable to open database file"})"},
      {"folder", [](const fs::path& file) { fs::create_directories(file); },
       R"({"problem":"unreadable","detail":"disk I/O error"})"},
      {"old library with live and trashed bookmarks",
       [](const fs::path& file) {
         make_library(file, 9);
         db::Connection connection = open_plain(file);
         // Three rows go in and only b3 has a deleted_at, so the expected count is 2: trashed
         // bookmarks are left out. Schema 9 is below the supported 19 and is still counted, not
         // reported as a problem.
         MUST(connection.execute_batch(
             "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
             "('b1', 'https://a.example/', 'A', 'a.example', '2024-01-01T00:00:00.000Z', "
             "'2024-01-01T00:00:00.000Z', NULL), "
             "('b2', 'https://b.example/', 'B', 'b.example', '2024-01-01T00:00:00.000Z', "
             "'2024-01-01T00:00:00.000Z', NULL), "
             "('b3', 'https://c.example/', 'C', 'c.example', '2024-01-01T00:00:00.000Z', "
             "'2024-01-01T00:00:00.000Z', '2024-02-01T00:00:00.000Z');"));
       },
       "count 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, since they all use the name picked.db and one case expects no
    // file there.
    TempDir dir;
    const fs::path file = dir / "picked.db";
    c.make(file);
    std::string expected = c.expected;
    // Only the damaged case holds the placeholder, so the quick check is not run on files that
    // could not be opened as a library.
    if (const auto at = expected.find("@FINDINGS@"); at != std::string::npos) {
      const std::string quoted = records::to_json_text(quick_check_text(file));
      // The placeholder is 10 characters long and already stands between quotes in the expected
      // JSON. The findings are therefore turned into a JSON string for its escapes, then lose
      // their own outer quotes.
      expected.replace(at, 10, quoted.substr(1, quoted.size() - 2));
    }
    EXPECT_EQ(outcome_json(inspect_library_file(file)), expected);
  }
}

TEST(QuickCheck, HealthyLibraryAndDamagedIndex) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  make_library(file, 19);
  EXPECT_EQ(quick_check_text(file), "healthy");
  damage_an_index(file);
  EXPECT_NE(quick_check_text(file), "healthy");
}

TEST(SaveLibraryCopyChecked, CopiesOnlyAnUndamagedLibrary) {
  TempDir dir;
  const LibraryPaths paths = LibraryPaths::for_library_file(dir / "tessalytack.db");
  make_library(paths.library_file, 19);
  // Nothing here creates the copies folder, so the save has to.
  const fs::path copy = dir / "copies" / "copy.db";
  ASSERT_TRUE(save_library_copy_checked(paths, copy).has_value());
  EXPECT_EQ(inspect_library_file(copy), 0u);

  damage_an_index(paths.library_file);
  const fs::path refused = dir / "copies" / "refused.db";
  const auto saved = save_library_copy_checked(paths, refused);
  // Must stop the test on an unexpected success, because reading error() from a result that holds
  // a value is undefined.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), damaged_copy_message(quick_check_text(paths.library_file)));
  // The comparison above builds its expectation with damaged_copy_message and would follow a
  // change in its wording; this one pins the opening words.
  EXPECT_THAT(saved.error(), StartsWith("the library is damaged, no copy was made: "));
  EXPECT_FALSE(fs::exists(refused));
}

TEST(OpenCheckedReader, RefusesAMissingLibraryWithTheErrorText) {
  TempDir dir;
  const auto reader = open_checked_reader(LibraryPaths::for_library_file(dir / "absent.db"));
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind, ReaderRefusalKind::Failed);
  EXPECT_EQ(reader.error().text, "unable to open database file");
}

} // namespace
} // namespace tessalytack::library_state
