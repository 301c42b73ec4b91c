/*
 * Runs open_library on real files of many kinds and compares the outcome, mostly as the JSON text
 * of the library status. The helpers of library_files make each file, steps_to fixes the target
 * schema and the clock, and later checks look at the file through separate connections. Besides
 * telling files apart, the tests cover locking, moving an earlier file aside, access modes, failed
 * migrations, connection settings and tag cleanup. The last ones check how library_paths follows
 * the environment.
 */
#include "library_files.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_db/settings.hpp"
#include "library_state/check.hpp"
#include "library_state/library_status.hpp"
#include "library_state/open_library.hpp"
#include "migrations/library_migrations.hpp"
#include "records/json_form.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "transfer/automatic_backup.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::damage_an_index;
using tessalytack::testing::make_database;
using tessalytack::testing::make_earlier_build_with_wal;
using tessalytack::testing::make_library;
using tessalytack::testing::open_plain;
using tessalytack::testing::read_file;
using tessalytack::testing::steps_to;
using tessalytack::testing::TempDir;
using tessalytack::testing::user_version;
using tessalytack::testing::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The search goes on behind the inserted text, so a replacement that contains the placeholder is
// not replaced again. `from` must not be empty: an empty text is found at each position and the
// loop would not end.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Puts both outcomes into one text so that a table can compare them. The damaged flag of a ready
// status is set to false here and is not taken from the opened library.
std::string status_json(const std::expected<OpenedLibrary, OpenFailure>& opened) {
  if (!opened)
    return records::to_json_text(LibraryStatus{opened.error()});
  std::optional<std::string> moved;
  if (opened->moved_aside)
    moved = path_text(*opened->moved_aside);
  return records::to_json_text(LibraryStatus{StatusReady{false, moved}});
}

// Code, detail and schema go in as they are. Schema therefore becomes a bare null or number, and a
// detail must already be escaped for JSON. Doubled braces are how fmt writes a single one.
std::string failed_json(std::string_view code, std::string_view detail, std::string_view schema = "null") {
  return fmt::format(R"({{"state":"failed","code":"{}","detail":"{}","database":"@DB@","folder":"@DIR@",)"
                     R"("backup":null,"schema":{},"supported":19,"version":"0.1.0"}})",
                     code, detail, schema);
}

constexpr std::string_view kReady = R"({"state":"ready","damaged":false,"moved_aside":null})";
// The digits are the fixed clock of steps_to, 2026-12-15 06:00:00; the two must change together.
constexpr std::string_view kMovedName = "tessalytack.old-20261215-060000.db";

void expect_current_library(const fs::path& file) {
  // A plain open runs no migration, so the values seen are those that the open sequence left in
  // the file.
  db::Connection connection = open_plain(file);
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "application_id")), kLibraryApplicationId);
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "user_version")), 19);
}

struct OpenCase {
  const char* name;
  // Called with the folder already there but no file in it.
  std::function<void(const fs::path& file)> make;
  std::string expected; // @DB@, @DIR@ and @FINDINGS@ stand for the file, its folder and its quick check
  // May be empty, so it is tested before the call; it runs while the result of open_library is
  // still alive.
  std::function<void(const fs::path& file)> check_after;
};

TEST(OpenLibrary, ClassifiesEachKindOfFileWithItsStatus) {
  // Each row pairs a way to make a file with the status it must give. An application id is stored
  // as a signed 32-bit number but reported as unsigned hex, which is why -1 is expected as
  // 0xffffffff.
  const std::vector<OpenCase> cases = {
      {"no file", [](const fs::path&) {}, std::string(kReady), expect_current_library},
      {"zero-byte file", [](const fs::path& file) { write_file(file, ""); }, std::string(kReady),
       expect_current_library},
      {"database without tables",
       [](const fs::path& file) { make_database(file, 0, 0, "CREATE TABLE t (x); DROP TABLE t;"); },
       std::string(kReady), expect_current_library},
      {"earlier build with -wal and -shm", make_earlier_build_with_wal,
       fmt::format(R"({{"state":"ready","damaged":false,"moved_aside":"@DIR@/{}"}})", kMovedName),
       [](const fs::path& file) {
         const fs::path moved = file.parent_path() / kMovedName;
         // This is checked before the database is opened, since SQLite removes both companions
         // when the last connection to a file closes.
         for (const char* suffix : {"-wal", "-shm"})
           EXPECT_TRUE(fs::exists(moved.string() + suffix)) << suffix;
         // The rows that were only in the WAL went along with their database.
         db::Connection old = open_plain(moved);
         EXPECT_EQ(MUST(db::query_value<std::int64_t>(old, "SELECT count(*) FROM bookmarks")), 1);
         expect_current_library(file);
       }},
      {"id 0 without bookmarks",
       [](const fs::path& file) { make_database(file, 0, 0, "CREATE TABLE notes (x);"); },
       failed_json("DB_FOREIGN", "application_id 0x0, user_version 0"),
       {}},
      {"id 0 at version 2 with bookmarks",
       [](const fs::path& file) { make_database(file, 0, 2, "CREATE TABLE bookmarks (x);"); },
       failed_json("DB_FOREIGN", "application_id 0x0, user_version 2"),
       {}},
      {"another program's id",
       [](const fs::path& file) { make_database(file, 0x12345678, 0, "CREATE TABLE bookmarks (x);"); },
       failed_json("DB_FOREIGN", "application_id 0x12345678, user_version 0"),
       {}},
      {"id with the high bit set",
       [](const fs::path& file) { make_database(file, -1, 3, "CREATE TABLE t (x);"); },
       failed_json("DB_FOREIGN", "application_id 0xffffffff, user_version 3"),
       {}},
      {"newer schema", [](const fs::path& file) { make_library(file, 20); },
       failed_json("DB_NEWER_SCHEMA", "schema 20, supported 19", "20"),
       [](const fs::path& file) { EXPECT_EQ(user_version(file), 20); }},
      {"damaged library at 14",
       [](const fs::path& file) {
         // Five schemas behind, this library needs migrating, and the damage has to stop that: the
         // version stays at 14 and no copy is made ahead of the migration.
         make_library(file, 14);
         damage_an_index(file);
       },
       failed_json("DB_CORRUPT", "@FINDINGS@"),
       [](const fs::path& file) {
         EXPECT_EQ(user_version(file), 14);
         EXPECT_FALSE(fs::exists(file.parent_path() / "backups" / "tessalytack.before-v19.db"));
       }},
      {"damaged library at 19 opens",
       [](const fs::path& file) {
         // The same damage at the current schema does not keep the library from opening, as there
         // is nothing to migrate.
         make_library(file, 19);
         damage_an_index(file);
       },
       std::string(kReady),
       {}},
      {"text file",
       [](const fs::path& file) { write_file(file, "just some words, not a database\n"); },
       failed_json("DB_NOT_DATABASE", "file is not a database"),
       {}},
      {"a folder in its place", [](const fs::path& file) { fs::create_directories(file / "inside"); },
       failed_json("DB_OPEN_FAILED", "Is a directory (os error 21)"),
       [](const fs::path& file) { EXPECT_TRUE(fs::is_directory(file / "inside")); }},
      {"our id at version -1",
       [](const fs::path& file) {
         make_library(file, 19);
         // The version is set afterwards on a finished library, so only the version is wrong and
         // the application id is still the library's own.
         MUST(open_plain(file).execute_batch("PRAGMA user_version = -1"));
       },
       failed_json("DB_CORRUPT", "user_version -1 is no schema of the library"),
       [](const fs::path& file) { EXPECT_EQ(user_version(file), -1); }},
      {"a library with another database's log beside it",
       [](const fs::path& file) {
         make_library(file, 19);
         const fs::path other = file.parent_path() / "other.db";
         db::Connection connection = MUST(db::Connection::open(other, db::OpenMode::ReadWriteCreate));
         // 305419896 is 0x12345678, the foreign id used above, so the log's header page names a
         // different program than the library file does.
         MUST(connection.execute_batch("PRAGMA journal_mode = WAL; PRAGMA application_id = 305419896;"
                                       "CREATE TABLE notes (x); PRAGMA user_version = 3;"));
         // Copied while the connection is open, so the other database's header is in it.
         fs::copy_file(other.string() + "-wal", file.string() + "-wal");
       },
       failed_json("DB_OPEN_FAILED", "the write-ahead log @DB@-wal belongs to another database"),
       [](const fs::path& file) {
         // Nothing was changed: without the stray log the library opens.
         fs::remove(file.string() + "-wal");
         // An index file may or may not have been made for the stray log. fs::remove just returns
         // false when there is none, so both cases pass.
         fs::remove(file.string() + "-shm");
         EXPECT_TRUE(open_library(LibraryPaths::for_library_file(file), steps_to(19)).has_value());
       }},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir / "library" / "tessalytack.db";
    fs::create_directories(file.parent_path());
    c.make(file);
    std::string expected = replaced(replaced(c.expected, "@DB@", file.string()), "@DIR@", file.parent_path().string());
    // What the quick check says depends on the damaged page, so the expected text is taken from
    // the file itself, before open_library runs. The reader is read-only and is closed again at
    // the end of this block.
    if (expected.find("@FINDINGS@") != std::string::npos) {
      db::Connection reader = MUST(open_library_connection(file, db::OpenMode::ReadOnly));
      const std::optional<std::string> findings = MUST(quick_check_library(reader));
      // Without findings the file was not damaged as intended, and the case would prove nothing.
      ASSERT_TRUE(findings.has_value());
      const std::string quoted = records::to_json_text(*findings);
      // Cuts off the outer quotes but keeps the escapes, because the text lands inside a JSON
      // string that already has its quotes.
      expected = replaced(expected, "@FINDINGS@", quoted.substr(1, quoted.size() - 2));
    }
    const auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
    EXPECT_EQ(status_json(opened), expected);
    if (c.check_after)
      c.check_after(file);
  }
}

TEST(OpenLibrary, LibraryHeldByAnotherProcessIsLocked) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  make_library(file, 19);
  tessalytack::testing::while_locked_by_another_process(file, [&] {
    // A library connection waits up to 5000 ms for a lock. The holder keeps its transaction for up
    // to 30 seconds, so such a wait ends while the lock is still held.
    const auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
    EXPECT_EQ(status_json(opened),
              replaced(replaced(failed_json("DB_LOCKED", "database is locked"), "@DB@", file.string()), "@DIR@",
                       dir.path().string()));
  });
}

TEST(OpenLibrary, SecondRunFindsTheNewLibraryAndMovesNothing) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  make_earlier_build_with_wal(file);
  // The result is a temporary, so the first library is closed again before the second open. Only
  // this first run finds the earlier file and moves it.
  ASSERT_TRUE(open_library(LibraryPaths::for_library_file(file), steps_to(19)).has_value());
  const auto again = open_library(LibraryPaths::for_library_file(file), steps_to(19));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->moved_aside, std::nullopt);
}

TEST(OpenLibrary, FailedCompanionMoveKeepsTheFileSetTogether) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  make_earlier_build_with_wal(file);
  // The rows exist only in this log, so its bytes are kept to compare after the failed move.
  const std::string before = read_file(file.string() + "-wal");
  // A folder with something in it where the moved "-shm" should go makes the last rename fail.
  const fs::path blocked = dir / (std::string(kMovedName) + "-shm");
  fs::create_directories(blocked / "inside");

  const auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, OpenFailureCode::DB_OPEN_FAILED);
  EXPECT_THAT(opened.error().detail, ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
  // The database and its log had already been renamed when the last rename failed, so their
  // absence under the new name shows that both were moved back.
  EXPECT_FALSE(fs::exists(dir / kMovedName));
  EXPECT_FALSE(fs::exists(dir / (std::string(kMovedName) + "-wal")));
  // This comparison comes before user_version opens the file, because closing that connection
  // would fold the log into the database.
  EXPECT_EQ(read_file(file.string() + "-wal"), before);
  EXPECT_EQ(user_version(file), 1);
  db::Connection old = open_plain(file);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(old, "SELECT count(*) FROM bookmarks")), 1);
}

TEST(OpenLibrary, FolderThatCannotBeMadeFailsToOpen) {
  TempDir dir;
  // A plain file cannot have folders below it, so creating the library's folder fails with a
  // system error. Only the form of its message is matched, not the number.
  write_file(dir / "occupied", "a file where the folder should be");
  const fs::path file = dir / "occupied" / "library" / "tessalytack.db";
  const auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, OpenFailureCode::DB_OPEN_FAILED);
  EXPECT_THAT(opened.error().detail, ::testing::MatchesRegex(".*\\(os error [0-9]+\\)"));
  EXPECT_EQ(opened.error().folder, (dir / "occupied" / "library").string());
}

// The library holds the capture token: under the usual umask neither its folder, nor the file
// with its WAL, nor any copy of it may be readable by other users, and an older library made
// readable by an earlier build is closed to them at its next open.
TEST(OpenLibrary, FolderFileAndCopiesAreTheOwnersAlone) {
  // With this mask a plain create gives 0644 for files and 0755 for folders, so the tighter modes
  // expected below must come from the program. The mask belongs to the whole process and is put
  // back at the end.
  const mode_t umask_before = ::umask(022);
  const auto mode = [](const fs::path& path) {
    struct stat metadata {};
    EXPECT_EQ(::stat(path.c_str(), &metadata), 0) << path;
    // st_mode also holds the file type; the mask leaves the permission bits, so 0100600 becomes
    // 0600.
    return metadata.st_mode & 07777;
  };
  TempDir dir;
  const fs::path fresh = dir / "data" / "Tack" / "tessalytack.db";
  // This stays open until the end of the test, as the "-wal" and "-shm" files checked below exist
  // only while a connection does.
  auto opened = open_library(LibraryPaths::for_library_file(fresh), steps_to(19));
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  const auto copy = transfer::make_automatic_backup(opened->connection, dir / "data" / "Tack" / "backups",
                                                    std::chrono::sys_seconds(std::chrono::seconds(1'800'000'000)));
  ASSERT_TRUE(copy.has_value()) << copy.error();

  const fs::path older = dir / "older" / "tessalytack.db";
  make_library(older, 14);
  // Sets the library readable for everyone. Opening it at 19 must tighten the file and also write
  // the copy taken before migrating, which is checked for the same mode.
  fs::permissions(older, fs::perms(0644));
  auto migrated = open_library(LibraryPaths::for_library_file(older), steps_to(19));
  ASSERT_TRUE(migrated.has_value()) << migrated.error().detail;

  const struct {
    fs::path path;
    unsigned mode;
  } cases[] = {
      {dir / "data", 0700},
      {dir / "data" / "Tack", 0700},
      {fresh, 0600},
      {fresh.string() + "-wal", 0600},
      {fresh.string() + "-shm", 0600},
      {dir / "data" / "Tack" / "backups", 0700},
      {*copy, 0600},
      {older, 0600},
      {dir / "older" / "backups" / "tessalytack.before-v19.db", 0600},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode(c.path), c.mode) << c.path;
  ::umask(umask_before);
}

TEST(OpenLibrary, MigrationFailuresKeepTheirCodesAndTheCopy) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  // At 14 a migration is due, and the copy before it is the first thing that can fail.
  make_library(file, 14);

  // The copy cannot be written where a file stands in place of the backups folder.
  write_file(dir / "backups", "not a folder");
  auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, OpenFailureCode::BACKUP_FAILED);
  EXPECT_EQ(opened.error().backup, std::nullopt);
  // Clears the way for a backups folder, so the second attempt gets past the copy and fails in the
  // migration instead.
  fs::remove(dir / "backups");

  // A list of its own, so that the last step can be swapped while the earlier ones stay real. The
  // failure then comes at the step to 19, as the detail must say.
  std::vector<migrations::Migration> failing(migrations::library_migrations().begin(),
                                             migrations::library_migrations().end());
  failing.back() = migrations::Migration{"CREATE TABLE collections (x);", {}};
  OpenSteps steps = steps_to(19);
  steps.migrations = failing;
  opened = open_library(LibraryPaths::for_library_file(file), steps);
  ASSERT_FALSE(opened.has_value());
  const fs::path copy = dir / "backups" / "tessalytack.before-v19.db";
  EXPECT_EQ(opened.error().code, OpenFailureCode::MIGRATION_FAILED);
  EXPECT_THAT(opened.error().detail, StartsWith("migration to 19: "));
  // Unlike the first attempt, the copy was made before the failure, so the error names it and it
  // is still on disk.
  EXPECT_EQ(opened.error().backup, copy.string());
  EXPECT_EQ(opened.error().schema, std::nullopt);
  EXPECT_TRUE(fs::exists(copy));
  // The header says 14 and none of the versions between, so the steps that ran before the failing
  // one were not kept either.
  EXPECT_EQ(user_version(file), 14);
  EXPECT_THAT(status_json(opened), HasSubstr(fmt::format(R"("backup":"{}","schema":null)", copy.string())));
}

TEST(OpenLibrary, WorkingConnectionHasItsSettingsAndFunctions) {
  TempDir dir;
  // Uses the program's own default steps, with no target or clock replaced.
  auto opened = open_library(LibraryPaths::for_library_file(dir / "tessalytack.db"));
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  db::Connection& connection = opened->connection;
  EXPECT_EQ(MUST(db::pragma_value<std::string>(connection, "journal_mode")), "wal");
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "foreign_keys")), 1);
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "synchronous")), 2);
  // A negative cache_size counts KiB, so this is 64 MiB. The synchronous value 2 above is SQLite's
  // FULL.
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "cache_size")), -65536);
  EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "busy_timeout")), 5000);
  // By bytes 'a' (0x61) sorts after 'B' (0x42), so a result of 1 shows that the sort key does not
  // go by plain byte order.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection, "SELECT zq_sort_key('a') < zq_sort_key('B')")), 1);
  EXPECT_FALSE(connection.in_transaction());
}

TEST(OpenLibrary, EveryWritingConnectionGetsTheProgramsSetUpAndAReaderNone) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  (void)MUST(open_library_connection(file, db::OpenMode::ReadWriteCreate));
  // The file was created beforehand because ReadWrite and ReadOnly need an existing one. ReadOnly
  // is the only mode that must come without the set-up for writing.
  const struct {
    db::OpenMode mode;
    bool writes;
  } cases[] = {{db::OpenMode::ReadWriteCreate, true}, {db::OpenMode::ReadWrite, true}, {db::OpenMode::ReadOnly, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    db::Connection connection = MUST(open_library_connection(file, c.mode));
    EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "busy_timeout")), 5000);
    // WAL mode is stored in the file, so even the reader reports it without setting it.
    // foreign_keys and cache_size belong to the connection, and a reader keeps SQLite's defaults.
    EXPECT_EQ(MUST(db::pragma_value<std::string>(connection, "journal_mode")), "wal");
    EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "foreign_keys")), c.writes ? 1 : 0);
    EXPECT_EQ(MUST(db::pragma_value<std::int64_t>(connection, "cache_size")) == -65536, c.writes);
    // The triggers of a library call the SQL functions, so only a writer registers them.
    EXPECT_EQ(db::query_value<std::string>(connection, "SELECT zq_url_key('https://a.example/')").has_value(),
              c.writes);
  }
}

TEST(OpenLibrary, TagCleanupCommitsOrLeavesNothingBehind) {
  const auto writes_then = [](bool fails) -> TagCleanup {
    return [fails](db::Connection& connection) -> std::expected<std::int64_t, db::DbError> {
      // The write comes before the failure, so a failing cleanup has something that must be
      // undone.
      TRY(library_db::write_setting(connection, "cleanup_probe", "written"));
      if (fails)
        return std::unexpected(db::DbError::from_sqlite(19, "the cleanup broke"));
      return 1;
    };
  };
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "failing cleanup" : "cleanup");
    TempDir dir;
    OpenSteps steps = steps_to(19);
    steps.clean_tag_names = writes_then(fails);
    ::testing::internal::CaptureStderr();
    auto opened = open_library(LibraryPaths::for_library_file(dir / "tessalytack.db"), steps);
    // Fetched before the first check, so that the capture has ended even if a check leaves the
    // test.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A failed cleanup does not fail the open: it costs one line on stderr, and the library comes
    // up without the cleanup's writes.
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_FALSE(opened->connection.in_transaction());
    const auto probe = library_db::read_setting(opened->connection, "cleanup_probe");
    if (fails) {
      EXPECT_EQ(err, "The tag names were not cleaned: the cleanup broke\n");
      EXPECT_FALSE(probe.has_value());
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(probe, "written");
    }
  }
}

TEST(OpenLibrary, TagsWrittenUncleanElsewhereAreInFormOnceOpened) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  make_library(file, 19);
  // Written through a plain connection after the library was made, so the next open is the first
  // to see these names.
  tessalytack::testing::write_unclean_tags(file);
  const auto log_size = [](db::Connection& connection) {
    return MUST(
        db::query_value<std::int64_t>(connection, "SELECT count(*) FROM app_settings WHERE key GLOB 'tag_cleanup/*'"));
  };

  std::int64_t logged = 0;
  {
    auto opened = open_library(LibraryPaths::for_library_file(file), steps_to(19));
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    EXPECT_EQ(tessalytack::testing::tag_rows(opened->connection), tessalytack::testing::cleaned_unclean_tags());
    // Each repair is told in the activity log: two removals, two merges, three renames.
    logged = log_size(opened->connection);
    // Here t-4 and t-5 are removed, t-2 and t-3 merged into t-1, and t-1, t-6 and t-7 renamed; t-8
    // needs nothing. That makes 2 + 2 + 3 = 7.
    EXPECT_EQ(logged, 7);
  }
  // A library in form is left as it is.
  auto again = open_library(LibraryPaths::for_library_file(file), steps_to(19));
  ASSERT_TRUE(again.has_value()) << again.error().detail;
  EXPECT_EQ(tessalytack::testing::tag_rows(again->connection), tessalytack::testing::cleaned_unclean_tags());
  EXPECT_EQ(log_size(again->connection), logged);
}

// Changes the working folder for its lifetime.
class ScopedWorkingFolder {
public:
  // The old folder is read before the body changes it. The working folder belongs to the whole
  // process, so relative paths elsewhere are affected too while this object lives.
  explicit ScopedWorkingFolder(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
  ~ScopedWorkingFolder() { fs::current_path(old_); }

private:
  fs::path old_;
};

TEST(OpenLibrary, DataFolderNamedLikeAnSqliteUriStaysAFolder) {
  tessalytack::testing::ScopedXdgEnv xdg;
  // Declared after xdg and so destroyed before it: the old working folder is back by the time xdg
  // goes.
  const ScopedWorkingFolder working(xdg.root());
  // SQLite can read a name that starts with "file:" as a URI, and mode=memory would then give a
  // database that never reaches the disk. The path has to be relative, since a leading slash would
  // hide the problem.
  xdg.env().set("TESSALYTACK_DATA_DIR", "file:library?mode=memory");
  const LibraryPaths paths = library_paths();
  ASSERT_EQ(paths.library_file, fs::path("file:library?mode=memory/tessalytack.db"));
  {
    auto opened = open_library(paths);
    ASSERT_TRUE(opened.has_value()) << opened.error().detail;
    MUST(library_db::write_setting(opened->connection, "probe", "kept"));
  }
  // An absolute path cannot be taken for a URI, so finding the setting through it proves that it
  // was written to a real file in that folder.
  const fs::path on_disk = xdg.root() / "file:library?mode=memory" / "tessalytack.db";
  ASSERT_TRUE(fs::exists(on_disk));
  db::Connection again = open_plain(on_disk);
  EXPECT_EQ(library_db::read_setting(again, "probe"), "kept");
}

TEST(LibraryPaths, FollowTheEnvironment) {
  struct Case {
    std::optional<std::string> data_dir, xdg_data_home, home;
    std::string library_file, backups_folder;
  };
  // An empty data folder variable counts as set and gives bare relative names, ahead of
  // XDG_DATA_HOME. A relative XDG_DATA_HOME is passed over in favour of HOME, and with nothing set
  // the paths are relative again.
  const Case cases[] = {
      {"/srv/tack", "/xdg", "/home/p", "/srv/tack/tessalytack.db", "/srv/tack/backups"},
      {"", "/xdg", "/home/p", "tessalytack.db", "backups"},
      {"file:lib?mode=memory", {}, {}, "file:lib?mode=memory/tessalytack.db", "file:lib?mode=memory/backups"},
      {{}, "/xdg", "/home/p", "/xdg/Tessaly/Tack/tessalytack.db", "/xdg/Tessaly/Tack/backups"},
      {{},
       "relative/xdg",
       "/home/p",
       "/home/p/.local/share/Tessaly/Tack/tessalytack.db",
       "/home/p/.local/share/Tessaly/Tack/backups"},
      {{}, {}, {}, "tessalytack.db", "backups"},
  };
  for (const Case& c : cases) {
    tessalytack::testing::ScopedEnv env;
    // Unset and empty are different inputs here, so a missing value removes the variable instead
    // of setting it to "". This also keeps the values of the machine that runs the test out of the
    // result.
    const auto set = [&](const char* name, const std::optional<std::string>& value) {
      if (value)
        env.set(name, *value);
      else
        env.unset(name);
    };
    set("TESSALYTACK_DATA_DIR", c.data_dir);
    set("XDG_DATA_HOME", c.xdg_data_home);
    set("HOME", c.home);
    const LibraryPaths paths = library_paths();
    EXPECT_EQ(paths.library_file, fs::path(c.library_file));
    EXPECT_EQ(paths.backups_folder, fs::path(c.backups_folder));
  }
}

} // namespace
} // namespace tessalytack::library_state
