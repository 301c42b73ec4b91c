// Restoring a library copy on real files: into the open connection (an older schema migrated,
// sync state and private picture addresses gone, query-only off, the replaced library kept and
// restorable) and by swapping files after a failed open, with a failure at each rename putting
// the old library back; refused copies change nothing.
#include "library_files.hpp"

#include "db/rows.hpp"
#include "library/search/short_words.hpp"
#include "library_state/restore.hpp"
#include "migrations/library_migrations.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::make_database;
using tessalytack::testing::make_library;
using tessalytack::testing::open_plain;
using tessalytack::testing::read_file;
using tessalytack::testing::TempDir;
using tessalytack::testing::write_file;
using ::testing::StartsWith;

// Writes through a connection of its own that ends with the call, so a test can add rows before it
// opens the library it works on. A null image is bound as SQL NULL, not as empty text. Title,
// domain and both times are the same in each row, so only the uid, the url and the image tell rows
// apart.
void add_bookmark(const fs::path& file, const std::string& uid, const std::string& url, const char* image = nullptr) {
  db::Connection connection = open_plain(file);
  MUST(db::execute(connection,
                   "INSERT INTO bookmarks (uid, url, title, domain, image_url, created_at, updated_at) "
                   "VALUES (?1, ?2, 'T', 'd', ?3, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')",
                   uid, url, image ? std::optional<std::string>(image) : std::nullopt));
}

// Sorted in SQL, so the result can be compared with a literal list whatever order the rows were
// stored in.
std::vector<std::string> urls(db::Connection& connection) {
  return MUST(db::collect_rows(connection, "SELECT url FROM bookmarks ORDER BY url"));
}

class RestoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    make_library(paths_.library_file, migrations::kLibraryVersion);
    add_bookmark(paths_.library_file, "now-1", "https://now.example/");
  }
  // Goes through open_library, as opposed to the plain connections used to prepare files, and
  // keeps only the connection from its result.
  db::Connection open_working() { return MUST(open_library(paths_)).connection; }

  TempDir dir_;
  // Must stay declared after dir_: members are initialised in declaration order, and this
  // initialiser reads dir_.
  LibraryPaths paths_ = LibraryPaths::for_library_file(dir_ / "tessalytack.db");
};

TEST_F(RestoreTest, AnOlderCopyGoesIntoTheOpenLibraryAndThePreviousOneComesBack) {
  const fs::path copy = dir_ / "picked" / "old.db";
  fs::create_directories(copy.parent_path());
  // Schema 12 is below kLibraryVersion, so the restore has to migrate; the user_version check
  // further down proves that it did.
  make_library(copy, 12);
  add_bookmark(copy, "old-1", "https://old.example/1", "https://pictures.example/a.png");
  // The address lies in a private range, so this image is expected to come back as NULL (read as
  // '-' below), while the public one of old-1 is kept.
  add_bookmark(copy, "old-2", "https://old.example/2", "http://192.168.1.4/secret.png");
  {
    // The library about to be replaced has purged old-2, a uid that the copy still holds as a live
    // bookmark. This sets up the conflict checked after the restore.
    db::Connection tombstoned = open_plain(paths_.library_file);
    MUST(tombstoned.execute_batch("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
                                  "('old-2', 'bookmark', '2026-02-01T00:00:00.000Z', '2026-02-02T00:00:00.000Z')"));
  }

  db::Connection working = open_working();
  // Switched on so that the restore has to get past a connection that refuses writes and then
  // leave it writable.
  MUST(working.execute_batch("PRAGMA query_only = 1"));
  const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
  const auto* restored = std::get_if<RestoreRestored>(&outcome);
  ASSERT_TRUE(restored) << outcome.index();
  EXPECT_EQ(restored->bookmarks, 2u);
  EXPECT_THAT(restored->previous.filename().string(), StartsWith("tessalytack.before-restore-"));

  EXPECT_EQ(urls(working), (std::vector<std::string>{"https://old.example/1", "https://old.example/2"}));
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(working, "user_version")), migrations::kLibraryVersion);
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(working, "query_only")), 0);
  EXPECT_EQ(MUST(db::collect_rows(working, "SELECT coalesce(image_url, '-') FROM bookmarks ORDER BY url")),
            (std::vector<std::string>{"https://pictures.example/a.png", "-"}));
  // Neither count can be negative, so a sum of 0 means that both sync tables are empty.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(working, "SELECT (SELECT count(*) FROM sync_meta) + "
                                                        "(SELECT count(*) FROM sync_clock)")),
            0);
  // The purge of the replaced library is kept, and the purged uid does not come back.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(working, "SELECT count(*) FROM tombstones WHERE uid = 'old-2'")), 1);
  // Both urls were found above, so the second bookmark did return, only under a uid other than
  // old-2. Dropping the bookmark, or keeping its uid beside the tombstone, would fail one of these
  // checks.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(working, "SELECT count(*) FROM bookmarks WHERE uid = 'old-2'")), 0);
  // The connection takes writes again.
  MUST(working.execute_batch("UPDATE bookmarks SET title = 'written' WHERE uid = 'old-1'"));
  // The working folder is gone after a success, and the picked file is read without being moved or
  // used up.
  EXPECT_FALSE(fs::exists(paths_.backups_folder / "restoring"));
  EXPECT_TRUE(fs::exists(copy));

  // The copy named in the outcome holds the replaced library and restores it.
  std::vector<fs::path> previous{restored->previous};
  // Each round restores the copy made by the one before. previous[0] holds now.example; round 0
  // puts it back and saves the old.example library as previous[1]; round 1 restores that and saves
  // now.example as previous[2]. The library therefore ends with the two old.example urls.
  for (int i = 0; i < 2; ++i) {
    const RestoreOutcome back = restore_into_open_library(working, paths_, previous.back());
    ASSERT_TRUE(std::holds_alternative<RestoreRestored>(back));
    previous.push_back(std::get<RestoreRestored>(back).previous);
  }
  EXPECT_EQ(urls(working), (std::vector<std::string>{"https://old.example/1", "https://old.example/2"}));
  // Three restores made three copies; the oldest went.
  EXPECT_FALSE(fs::exists(previous[0]));
  EXPECT_TRUE(fs::exists(previous[1]));
  EXPECT_TRUE(fs::exists(previous[2]));
}

// What the connection kept of the replaced library (the copy short words are looked for in) is
// read again from the restored one, also when a read of it was under way.
TEST_F(RestoreTest, ShortWordsAfterARestoreAreThoseOfTheRestoredLibrary) {
  const fs::path copy = dir_ / "picked" / "old.db";
  fs::create_directories(copy.parent_path());
  make_library(copy, migrations::kLibraryVersion);
  add_bookmark(copy, "old-1", "https://old.example/1");
  // The first round finishes a read of the short words before the restore; the second only starts
  // one and lets it end after the restore.
  for (const bool under_way : {false, true}) {
    SCOPED_TRACE(under_way);
    db::Connection working = open_working();
    // Collects the work instead of running it, which keeps the read unfinished until the loop
    // after the restore calls it.
    std::vector<std::move_only_function<void()>> handed;
    if (under_way)
      ASSERT_TRUE(library::read_short_words_ahead(
          working, [&](std::move_only_function<void()> work) { handed.push_back(std::move(work)); }));
    else
      EXPECT_EQ(MUST(library::short_word_ids(working, "no")), std::vector<std::int64_t>{1});
    const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
    ASSERT_TRUE(std::holds_alternative<RestoreRestored>(outcome)) << outcome.index();
    // Work begun on the replaced library ends only now; it must not bring that library's words
    // back.
    for (auto& work : handed)
      work();
    // The single bookmark has id 1 in both libraries, so the id alone proves nothing. The letters
    // tell them apart: "no" occurs only in the now-1 row and "ld" only in the old-1 row.
    EXPECT_EQ(MUST(library::short_word_ids(working, "no")), std::vector<std::int64_t>{});
    EXPECT_EQ(MUST(library::short_word_ids(working, "ld")), std::vector<std::int64_t>{1});
    // The next round starts from the library as it was.
    const RestoreOutcome back = restore_into_open_library(working, paths_, std::get<RestoreRestored>(outcome).previous);
    ASSERT_TRUE(std::holds_alternative<RestoreRestored>(back)) << back.index();
  }
}

TEST_F(RestoreTest, TagsWrittenUncleanInTheCopyAreInFormAfterEitherRestore) {
  const fs::path copy = dir_ / "picked" / "unclean.db";
  fs::create_directories(copy.parent_path());
  make_library(copy, migrations::kLibraryVersion);
  tessalytack::testing::write_unclean_tags(copy);

  {
    // The block ends this connection before the file swap below; an open connection would stay
    // with the renamed file instead of the new one.
    db::Connection working = open_working();
    const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
    ASSERT_TRUE(std::holds_alternative<RestoreRestored>(outcome)) << outcome.index();
    EXPECT_EQ(tessalytack::testing::tag_rows(working), tessalytack::testing::cleaned_unclean_tags());
  }
  // The copy itself stays as it was written.
  db::Connection picked = open_plain(copy);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(picked, "SELECT count(*) FROM tags")), 8);

  // The same unclean copy goes in by the other route. Tags are looked at only after open_library
  // has run again, so the test holds whether the swap or the opening brings them into form.
  const RestoreOutcome swapped = restore_by_file_swap(paths_, copy);
  ASSERT_TRUE(std::holds_alternative<RestoreRestored>(swapped)) << swapped.index();
  db::Connection reopened = open_working();
  EXPECT_EQ(tessalytack::testing::tag_rows(reopened), tessalytack::testing::cleaned_unclean_tags());
}

TEST_F(RestoreTest, ACopyWithAnotherPageSizeRestoresIntoTheOpenLibrary) {
  const fs::path source = dir_ / "source.db";
  make_library(source, migrations::kLibraryVersion);
  add_bookmark(source, "small-1", "https://small.example/");
  const fs::path copy = dir_ / "small-pages.db";
  {
    db::Connection connection = open_plain(source);
    // In SQLite a new page size takes effect only when the database is rebuilt. VACUUM INTO writes
    // such a rebuilt file under another name.
    MUST(connection.execute_batch("PRAGMA page_size = 1024"));
    MUST(db::execute(connection, "VACUUM INTO ?1", copy.string()));
  }
  {
    db::Connection check = MUST(db::Connection::open(copy, db::OpenMode::ReadOnly));
    // Asserts the precondition: if the copy had the usual page size, the rest would pass without
    // testing anything.
    ASSERT_EQ(MUST(db::pragma_value<std::int64_t>(check, "page_size")), 1024);
  }
  db::Connection working = open_working();
  const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
  ASSERT_TRUE(std::holds_alternative<RestoreRestored>(outcome)) << std::get_if<RestoreFailed>(&outcome)->detail;
  EXPECT_EQ(urls(working), std::vector<std::string>{"https://small.example/"});
  // SQLite cannot change the page size of a database in WAL mode, so the journal mode is checked
  // as well as the rows.
  EXPECT_EQ(MUST(db::pragma_value<std::string>(working, "journal_mode")), "wal");
}

TEST_F(RestoreTest, RefusedCopiesChangeNothing) {
  // Each case builds a file and names the problem expected in the JSON form. SQLite takes a file
  // of zero bytes for an empty database, which is why that case is "not_ours" while plain text is
  // "not_database".
  const struct {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string problem;
  } cases[] = {
      {"text file", [](const fs::path& file) { write_file(file, "hello\n"); }, "not_database"},
      {"empty file", [](const fs::path& file) { write_file(file, ""); }, "not_ours"},
      {"newer library", [](const fs::path& file) { make_library(file, migrations::kLibraryVersion + 1); }, "newer"},
      {"a trigger of its own",
       [](const fs::path& file) {
         // The version and the tables are right, so the extra trigger is the only ground for
         // refusal.
         make_library(file, migrations::kLibraryVersion);
         db::Connection connection = open_plain(file);
         MUST(connection.execute_batch("CREATE TRIGGER spy AFTER INSERT ON tags BEGIN "
                                       "DELETE FROM bookmarks; END;"));
       },
       "damaged"},
      {"a view in place of a known one",
       [](const fs::path& file) {
         // The view keeps its known name and changes only its body, so a check that compared names
         // alone would let it through.
         make_library(file, migrations::kLibraryVersion);
         db::Connection connection = open_plain(file);
         MUST(connection.execute_batch("DROP VIEW bookmarks_search_source; CREATE VIEW bookmarks_search_source AS "
                                       "SELECT id, zq_contains(title, 'x') AS title FROM bookmarks;"));
       },
       "damaged"},
  };
  // One connection serves all the cases, so damage done by one refusal would show in the next.
  db::Connection working = open_working();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name becomes the file name; the swap after the loop relies on this to find "text
    // file.db".
    const fs::path copy = dir_ / (std::string(c.name) + ".db");
    c.make(copy);
    const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
    const auto* rejected = std::get_if<RestoreRejected>(&outcome);
    ASSERT_TRUE(rejected);
    EXPECT_EQ(records::to_json(rejected->problem)["problem"], c.problem);
    EXPECT_EQ(urls(working), std::vector<std::string>{"https://now.example/"});
    // No backups folder means that the refusal came before a copy of the present library was
    // begun.
    EXPECT_FALSE(fs::exists(paths_.backups_folder));
  }
  const RestoreOutcome swapped = restore_by_file_swap(paths_, dir_ / "text file.db");
  EXPECT_TRUE(std::holds_alternative<RestoreRejected>(swapped));
}

TEST_F(RestoreTest, ALibraryBusyForLongerThanTheAttemptsIsLeftAsItWas) {
  const fs::path copy = dir_ / "copy.db";
  make_library(copy, migrations::kLibraryVersion);
  db::Connection working = open_working();
  // Set so that the failure can be seen to leave it at 1, unlike a successful restore, which
  // leaves it at 0.
  MUST(working.execute_batch("PRAGMA query_only = 1"));
  // Another connection keeps the write lock for the whole restore.
  db::Connection holder = open_plain(paths_.library_file);
  // BEGIN IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and
  // block nothing here.
  MUST(holder.execute_batch("BEGIN IMMEDIATE"));
  const RestoreOutcome outcome = restore_into_open_library(working, paths_, copy);
  MUST(holder.execute_batch("ROLLBACK"));
  const auto* failed = std::get_if<RestoreFailed>(&outcome);
  ASSERT_TRUE(failed) << outcome.index();
  EXPECT_EQ(failed->detail, "the library stayed busy");
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(working, "query_only")), 1);
  EXPECT_EQ(urls(working), std::vector<std::string>{"https://now.example/"});
  EXPECT_FALSE(fs::exists(paths_.backups_folder / "restoring"));
}

TEST_F(RestoreTest, AFileSwapPutsTheOldLibraryBackWhateverRenameFails) {
  const fs::path copy = dir_ / "copy.db";
  make_library(copy, migrations::kLibraryVersion);
  add_bookmark(copy, "copy-1", "https://copy.example/");
  // An old log beside the library, which must never be parted from it.
  write_file(fs::path(paths_.library_file.string() + "-wal"), "log of the old library");
  // Compared byte for byte after each failure, so no connection may open the library until the
  // loop is over.
  const std::string library_bytes = read_file(paths_.library_file);

  // A failure at rename 1 or 2 must be reported as RestoreBackupFailed, at rename 3 as
  // RestoreFailed. The files must be the same after each round, and the next round starts from
  // them.
  for (int failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    int calls = 0;
    const Rename rename = [&](const char* from, const char* to) {
      // Tests for equality so that only one call fails. With failing at 2, call 1 is real, call 2
      // returns -1 with EIO, and later calls, among them those that undo the first, are real
      // again.
      if (++calls == failing) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    const RestoreOutcome outcome = restore_by_file_swap(paths_, copy, default_open_steps(), rename);
    if (failing < 3)
      EXPECT_TRUE(std::holds_alternative<RestoreBackupFailed>(outcome)) << outcome.index();
    else
      EXPECT_TRUE(std::holds_alternative<RestoreFailed>(outcome)) << outcome.index();
    EXPECT_EQ(read_file(paths_.library_file), library_bytes);
    EXPECT_EQ(read_file(fs::path(paths_.library_file.string() + "-wal")), "log of the old library");
    EXPECT_FALSE(fs::exists(paths_.backups_folder / "restoring"));
  }

  // The same swap with the real rename: three failed attempts must have left nothing that stops
  // it.
  const RestoreOutcome outcome = restore_by_file_swap(paths_, copy);
  const auto* restored = std::get_if<RestoreRestored>(&outcome);
  ASSERT_TRUE(restored) << outcome.index();
  EXPECT_EQ(restored->bookmarks, 1u);
  // The log has moved along with its library under the matching name, which is how SQLite pairs
  // the two.
  EXPECT_EQ(read_file(fs::path(restored->previous.string() + "-wal")), "log of the old library");
  // A log left here would be taken for that of the restored library.
  EXPECT_FALSE(fs::exists(fs::path(paths_.library_file.string() + "-wal")));
  db::Connection reopened = open_working();
  EXPECT_EQ(urls(reopened), std::vector<std::string>{"https://copy.example/"});
}

} // namespace
} // namespace tessalytack::library_state
