// The library's migrations on real files: new, generated at older versions, and one
// typed out by hand as the first schema wrote it.
#include "migrations/library_migrations.hpp"

#include "db/rows.hpp"
#include "library/collections/position_keys.hpp"
#include "library_db/library_functions.hpp"
#include "migrations/library_hooks.hpp"
#include "migrations/migrate.hpp"
#include "url/url_key.hpp"

#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <regex>
#include <vector>

namespace tessalytack::migrations {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A library file in its own folder, with `backups` beside it.
class LibraryFile {
public:
  // The folder comes first, because SQLite creates a missing database file but not its directory.
  // Foreign keys and registered functions belong to a connection and not to the file, so both are
  // set up here before any migration runs. The checks are EXPECT because GoogleTest's ASSERT
  // macros cannot be used in a constructor.
  explicit LibraryFile(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    auto opened = db::Connection::open(path(), db::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    EXPECT_TRUE(db().execute_batch("PRAGMA foreign_keys = ON;"));
    auto registered = library_db::register_library_functions(db());
    EXPECT_TRUE(registered) << registered.error().message;
  }

  fs::path path() const { return folder_ / "tessalytack.db"; }
  // Only named here, not created: a test can check that no copy was made, or put something else at
  // this path.
  fs::path backups() const { return folder_ / "backups"; }
  db::Connection& db() { return *connection_; }

  // Runs the list up to `version`, adding the sample rows once the file is at version 1.
  void make_at(int version) {
    // The rows go in at version 1 so that they pass through each later step up to the wanted
    // version, as a real old file's rows would. The second run starts from the version the file
    // has reached, so make_at(1) adds nothing more. A failed ASSERT returns from this helper only,
    // and the calling test goes on.
    ASSERT_TRUE(run_migrations(db(), library_migrations().first(1)));
    load("library-rows-v1.sql");
    auto ran = run_migrations(db(), library_migrations().first(static_cast<std::size_t>(version)));
    ASSERT_TRUE(ran) << ran.error();
  }
  // The typed-out version-1 file with the same sample rows.
  void make_hand_written_v1() {
    load("library-v1.sql");
    load("library-rows-v1.sql");
  }
  void load(const char* fixture) {
    auto loaded = db().execute_batch(testing::read_file(testing::fixtures_dir() / "migrations" / fixture));
    ASSERT_TRUE(loaded) << fixture << ": " << loaded.error().message;
  }

  // The whole list is passed even for a lower target; the target alone decides where the run
  // stops. Unlike make_at, this goes through migrate_library, which also makes the copy in the
  // backups folder.
  std::expected<void, MigrateFailure> migrate(int target = kLibraryVersion) {
    return migrate_library(db(), library_migrations(), target, backups());
  }

  std::int64_t user_version() { return MUST(db::pragma_value<std::int64_t>(db(), "user_version")); }
  // Everything the file's schema holds, with the version, to show that nothing changed.
  std::vector<std::string> schema() {
    // SQLite stores no SQL for the indexes it makes itself, and a NULL would turn the whole joined
    // text into NULL, hence the coalesce.
    auto rows = MUST(db::collect_rows(db(), "SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM "
                                            "sqlite_schema ORDER BY type, name"));
    // The version is kept in the file header and not in sqlite_schema, so it is added by hand;
    // comparing two of these lists then also catches a version that moved.
    rows.push_back(fmt::format("user_version {}", user_version()));
    return rows;
  }
  std::optional<std::string> text(const std::string& sql) {
    return MUST(db::query_row(db(), sql, db::column<std::optional<std::string>>(0)));
  }
  // Changes the stored text of a table the way a hand edit or another program might.
  void alter_stored_sql(std::string_view table, std::string_view from, std::string_view to) {
    // SQLite lets sqlite_schema be updated only while writable_schema is on. The connection also
    // holds a parsed copy of the schema, so the version read here is written back one higher
    // below, which makes SQLite read the altered text again.
    const auto version = MUST(db::pragma_value<std::int64_t>(db(), "schema_version"));
    ASSERT_TRUE(db().execute_batch("PRAGMA writable_schema = 1"));
    ASSERT_EQ(db::execute(db(),
                          "UPDATE sqlite_schema SET sql = replace(sql, ?1, ?2) WHERE type = 'table' AND name = ?3",
                          from, to, table),
              1);
    ASSERT_TRUE(
        db().execute_batch(fmt::format("PRAGMA schema_version = {}; PRAGMA writable_schema = 0;", version + 1)));
    // The update above counts one row even if replace() found nothing to replace, so the new text
    // is looked up to prove that the alteration took place.
    ASSERT_NE(text(fmt::format("SELECT sql FROM sqlite_schema WHERE name = '{}'", table))->find(to), std::string::npos);
  }

private:
  fs::path folder_;
  // Optional because the connection can be opened only in the constructor's body, once the folder
  // exists; db() relies on it being filled.
  std::optional<db::Connection> connection_;
};

// SQLite calls this just before each commit on the connection. Returning zero lets the commit go
// ahead; any other value would turn it into a rollback.
int count_commits(void* counter) {
  ++*static_cast<int*>(counter);
  return 0;
}

TEST(LibraryMigrations, NewFileGetsEveryMigrationInOneTransactionAndNoCopy) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  int commits = 0;
  sqlite3_commit_hook(file.db().handle(), count_commits, &commits);

  auto migrated = file.migrate();
  ASSERT_TRUE(migrated) << migrated.error().message;
  // A single commit for the whole list means that a new file is either complete or still empty,
  // never stopped between two versions.
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(fs::exists(file.backups()));
  testing::expect_current_library_schema(file.db());
  EXPECT_EQ(db::pragma_value<std::int64_t>(file.db(), "application_id"), 0x5A51544B);

  EXPECT_EQ(MUST(db::collect_rows(file.db(), "SELECT key FROM app_settings ORDER BY key")),
            (std::vector<std::string>{"capture_token", "close_to_tray", "starter_collections"}));
  EXPECT_EQ(file.text("SELECT value FROM app_settings WHERE key = 'starter_collections'"), "pending");
  EXPECT_EQ(file.text("SELECT value FROM app_settings WHERE key = 'close_to_tray'"), "true");
  // Two version-4 UUIDs: the version digit sits at place 12 of each half, the variant after it.
  const std::string token = *file.text("SELECT value FROM app_settings WHERE key = 'capture_token'");
  // Each half has 12 + 1 + 3 + 1 + 15 = 32 hexadecimal digits, so the token is 64 characters
  // without dashes.
  EXPECT_TRUE(std::regex_match(token, std::regex("([0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}){2}"))) << token;
  EXPECT_NE(token, new_capture_token());

  // At the current version nothing more happens.
  ASSERT_TRUE(file.migrate());
  EXPECT_EQ(commits, 1);
  EXPECT_FALSE(fs::exists(file.backups()));
}

TEST(LibraryMigrations, OlderFilesRunOnlyTheMissingStepsAfterACopy) {
  struct Case {
    const char* name;
    int version;
    bool hand_written;
  };
  const Case cases[] = {{"v1", 1, false},   {"v1 typed out", 1, true}, {"v9", 9, false},
                        {"v12", 12, false}, {"v14", 14, false},        {"v15", 15, false},
                        {"v16", 16, false}, {"v17", 17, false},        {"v18", 18, false}};
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFile file(dir / c.name);
    if (c.hand_written)
      file.make_hand_written_v1();
    else
      file.make_at(c.version);
    // make_at can fail without ending this test, so the starting version is confirmed before
    // anything is judged by it.
    ASSERT_EQ(file.user_version(), c.version);
    fs::create_directories(file.backups());
    for (int version = 1; version <= 18; ++version)
      testing::write_file(file.backups() / fmt::format("tessalytack.before-v{}.db", version), "older copy");

    auto migrated = file.migrate();
    ASSERT_TRUE(migrated) << migrated.error().message;
    testing::expect_current_library_schema(file.db());

    // The copy holds the file as it was before the migration.
    auto copy = db::Connection::open(file.backups() / "tessalytack.before-v19.db", db::OpenMode::ReadOnly);
    ASSERT_TRUE(copy);
    // The copy is named after the version being migrated to, 19, but holds the version the file
    // came from.
    EXPECT_EQ(db::pragma_value<std::int64_t>(*copy, "user_version"), c.version);
    // Of the older copies only the one for 18 stays, next to the new one for 19. As plain text
    // "v9" sorts after "v18", so a choice by text order would keep the wrong file.
    for (int version = 1; version <= 18; ++version)
      EXPECT_EQ(fs::exists(file.backups() / fmt::format("tessalytack.before-v{}.db", version)), version == 18)
          << version;

    // The rows came through, with what the migrations fill in.
    const std::string url = "https://www.Example.com/a/?utm_source=mail&b=2";
    EXPECT_EQ(file.text("SELECT title FROM bookmarks WHERE uid = 'b-1'"), "Example page");
    // The key is expected to match what url_key gives for the same address, so keys filled in by a
    // migration agree with those computed in the program. The second bookmark is left without a
    // key.
    EXPECT_EQ(file.text("SELECT url_key FROM bookmarks WHERE uid = 'b-1'"), url::url_key(url));
    EXPECT_EQ(file.text("SELECT url_key FROM bookmarks WHERE uid = 'b-2'"), std::nullopt);
    EXPECT_EQ(file.text("SELECT source FROM bookmarks WHERE uid = 'b-1'"), "import");
    // Both full-text indexes hold what the bookmarks say: the texts in one, the tag names apart.
    EXPECT_EQ(file.text("SELECT group_concat(b.uid) FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                        "JOIN bookmarks b ON b.id = bt.bookmark_id WHERE tags_search MATCH 'news'"),
              "b-1");
    EXPECT_EQ(file.text("SELECT group_concat(rowid) FROM bookmarks_search WHERE bookmarks_search MATCH 'files'"), "2");
    EXPECT_EQ(testing::stale_search_rows(file.db()), 0);
    testing::expect_search_indexes_sound(file.db());
    EXPECT_EQ(file.text("SELECT coalesce(color, 'none') FROM collections WHERE uid = 'c-1'"), "none");
    EXPECT_EQ(file.text("SELECT color FROM collections WHERE uid = 'c-2'"), "lilac");
    // The rewritten CHECK clauses are in force.
    EXPECT_TRUE(db::execute(file.db(), "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('f', "
                                       "'feed', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')"));
    // The same value is refused while a file is still at version 9, as the test of the failing
    // migration shows.
    EXPECT_TRUE(db::execute(file.db(), "UPDATE bookmarks SET source = 'anything' WHERE uid = 'b-2'"));
    // quick_check gives the single row "ok" when it finds nothing wrong; the 5 limits how many
    // problems it would list.
    EXPECT_EQ(MUST(db::collect_rows(file.db(), "PRAGMA quick_check(5)")), std::vector<std::string>{"ok"});
  }
}

// The tag links move to a table keyed by the pair: every link comes through, the view the text
// index reads still finds the names, and the keys still cascade and refuse strangers.
TEST(LibraryMigrations, Migration18KeepsEveryTagLink) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  file.make_at(17);
  // The sample rows already link bookmark 1 to tag 1, so these make four links. They are inserted
  // out of order, and the query below sorts them before joining the text.
  ASSERT_TRUE(file.db().execute_batch(
      "INSERT INTO tags (uid, name, created_at) VALUES ('t-2', 'later', '2023-02-01T10:00:03.000Z');"
      "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 2), (2, 2), (2, 1);"));
  const std::string links = "SELECT group_concat(bookmark_id || '-' || tag_id, ' ') FROM "
                            "(SELECT bookmark_id, tag_id FROM bookmark_tags ORDER BY bookmark_id, tag_id)";
  const auto before = file.text(links);
  ASSERT_EQ(before, "1-1 1-2 2-1 2-2");

  ASSERT_TRUE(file.migrate());
  EXPECT_EQ(file.text(links), before);
  // Tag 1 is "news" and tag 2 is "later", so the names follow the tag ids, neither the alphabet
  // nor the order in which the links were inserted.
  EXPECT_EQ(file.text("SELECT tags FROM bookmarks_search_source WHERE id = 2"), "news later");
  EXPECT_EQ(MUST(db::collect_rows(file.db(), "PRAGMA foreign_key_check")), std::vector<std::string>{});
  EXPECT_FALSE(db::execute(file.db(), "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 99)"));
  EXPECT_FALSE(db::execute(file.db(), "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 1)"));
  // Bookmark b-2 has id 2, so the cascade takes 2-1 and 2-2; deleting tag t-2 afterwards takes 1-2
  // and leaves only the sample link.
  ASSERT_TRUE(db::execute(file.db(), "DELETE FROM bookmarks WHERE uid = 'b-2'"));
  EXPECT_EQ(file.text(links), "1-1 1-2");
  ASSERT_TRUE(db::execute(file.db(), "DELETE FROM tags WHERE uid = 't-2'"));
  EXPECT_EQ(file.text(links), "1-1");
  EXPECT_EQ(MUST(db::collect_rows(file.db(), "PRAGMA quick_check(5)")), std::vector<std::string>{"ok"});
}

// The reshaped indexes give every order of the view the rows it gave before, ties on the key and
// the time included, and each order is still read from its index rather than sorted apart.
TEST(LibraryMigrations, Migration19KeepsEachOrderOnItsIndex) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  // Starting at 18 leaves migration 19 as the only step between the two readings. The two sample
  // bookmarks hold ids 1 and 2, so the rows o-0 to o-7 below get ids 3 to 10.
  file.make_at(18);
  // Equal titles and times, so that only the id tells the rows apart; a second site; a key left
  // empty, as a pause of the upkeep leaves it; two rows in the trash at one time.
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(db::execute(
        file.db(),
        "INSERT INTO bookmarks (uid, url, title, domain, collection_id, created_at, updated_at, deleted_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6, ?7)",
        fmt::format("o-{}", i), fmt::format("https://site{}.example/{}", i % 2, i), i < 5 ? "Same" : "Other",
        fmt::format("site{}.example", i % 2), i % 3 == 0 ? std::optional<std::int64_t>(1) : std::nullopt,
        i < 6 ? "2024-05-01T00:00:00.000Z" : "2024-04-01T00:00:00.000Z",
        i >= 6 ? std::optional<std::string>("2024-06-01T00:00:00.000Z") : std::nullopt));
  // Row o-4 has id 7. SQLite sorts NULL before any value in ascending order, so this row has to
  // lead the title order.
  ASSERT_TRUE(db::execute(file.db(), "UPDATE bookmarks SET title_key = NULL WHERE uid = 'o-4'"));

  struct Case {
    const char* order;
    std::string sql;
    const char* index;
  };
  // The id and a text of the row, so that the row is read as the page reads it.
  const std::string rows = "SELECT b.id || ' ' || b.title FROM bookmarks b WHERE ";
  // The cursor case continues after id 6, which is o-3. Rows o-1, o-3 and o-5 share site1 and one
  // creation time, so they run 8, 6, 4 by falling id, and of the three only 4 is left to read.
  const std::vector<Case> cases = {
      {"title", rows + "b.deleted_at IS NULL ORDER BY b.title_key, b.created_at DESC, b.id DESC",
       "idx_bookmarks_title"},
      {"site", rows + "b.deleted_at IS NULL ORDER BY b.site_key, b.created_at DESC, b.id DESC", "idx_bookmarks_site"},
      {"site after a cursor",
       rows + "b.deleted_at IS NULL AND b.site_key >= (SELECT site_key FROM bookmarks WHERE uid = 'o-1') AND "
              "(b.site_key > (SELECT site_key FROM bookmarks WHERE uid = 'o-1') OR (b.created_at, b.id) < "
              "('2024-05-01T00:00:00.000Z', 6)) ORDER BY b.site_key, b.created_at DESC, b.id DESC",
       "idx_bookmarks_site"},
      {"domain", rows + "b.deleted_at IS NULL AND b.domain = 'site1.example' ORDER BY b.created_at DESC, b.id DESC",
       "idx_bookmarks_domain"},
      {"collection", rows + "b.deleted_at IS NULL AND b.collection_id = 1 ORDER BY b.created_at, b.id",
       "idx_bookmarks_collection"},
      {"trash", rows + "b.deleted_at IS NOT NULL ORDER BY b.deleted_at DESC, b.id DESC", "idx_bookmarks_trash"},
  };
  const auto ids = [&](const std::string& sql) { return MUST(db::collect_rows(file.db(), sql)); };
  // The expected rows are what the same queries return at version 18, so they must be gathered
  // before the migration runs.
  std::vector<std::vector<std::string>> before;
  for (const Case& c : cases)
    before.push_back(ids(c.sql));

  ASSERT_TRUE(file.migrate());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].order);
    EXPECT_EQ(ids(cases[i].sql), before[i]);
    // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of each step; the steps are joined
    // into one text for searching.
    const std::string plan = fmt::format(
        "{}",
        fmt::join(MUST(db::query_rows(file.db(), "EXPLAIN QUERY PLAN " + cases[i].sql, db::column<std::string>(3))),
                  "; "));
    EXPECT_THAT(plan, HasSubstr(cases[i].index));
    // SQLite reports a temporary B-tree when it has to sort rows itself, so its absence shows that
    // the index already supplies the order.
    EXPECT_THAT(plan, ::testing::Not(HasSubstr("TEMP B-TREE")));
  }
  EXPECT_EQ(before[0].front(), "7 Same"); // the empty key first
  EXPECT_EQ(MUST(db::collect_rows(file.db(), "PRAGMA quick_check(5)")), std::vector<std::string>{"ok"});
}

TEST(LibraryMigrations, AFailureInsideMigration12LeavesTheFileAtVersion9) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  file.make_at(9);
  // A table of this name is already in the way when a migration comes to create its own, which
  // makes the run fail after earlier steps have done their work.
  ASSERT_TRUE(file.db().execute_batch("CREATE TABLE offline_copies (x);"));
  const auto before = file.schema();

  auto migrated = file.migrate();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, MigrateFailureKind::MigrationFailed);
  // The failure reports the version the whole run aimed for, not the step that broke, and the copy
  // made beforehand stays on disk with its path in the error.
  EXPECT_EQ(migrated.error().target, 19);
  EXPECT_EQ(migrated.error().backup, file.backups() / "tessalytack.before-v19.db");
  EXPECT_TRUE(fs::exists(file.backups() / "tessalytack.before-v19.db"));
  EXPECT_THAT(migrated.error().message, HasSubstr("offline_copies already exists"));
  EXPECT_FALSE(file.db().in_transaction());
  // The CHECK rewrite of migration 10 and the sync tables went with the rest, on disk and on
  // the open connection.
  EXPECT_EQ(file.schema(), before);
  EXPECT_FALSE(db::execute(file.db(), "UPDATE bookmarks SET source = 'anything' WHERE uid = 'b-1'"));
}

TEST(LibraryMigrations, AStoredCheckTextOfAnotherShapeStopsTheMigration) {
  struct Case {
    int version;
    const char* table;
    const char* from;
    const char* to;
    const char* message;
  };
  // The stored text has to match exactly: at versions 7 and 8 the alteration is a single added
  // space, and it still stops the run. The message names the schema version whose text was
  // expected, which can be well below the file's own, as with version 7 and schema 1.
  const Case cases[] = {
      {1, "bookmarks", "'import'))", "'import','other'))", "the bookmarks table is not the one schema 1 made"},
      {7, "bookmarks", "'bookmarklet','import'", "'bookmarklet', 'import'",
       "the bookmarks table is not the one schema 1 made"},
      {8, "bookmarks", "'mcp'))", "'mcp' ))", "the bookmarks table is not the one schema 8 made"},
      {9, "bookmarks", "'safari'))", "'safari','x'))", "the bookmarks table is not the one schema 9 made"},
      {13, "tombstones", "'tag'))", "'tag','x'))", "the tombstones table is not the one schema 10 left"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + fmt::format(" at version {}", c.version));
    LibraryFile file(dir / fmt::format("v{}", c.version));
    file.make_at(c.version);
    file.alter_stored_sql(c.table, c.from, c.to);
    // Taken after the alteration, so the altered text itself must survive. As the list includes
    // the version, any steps that ran before the mismatch must be undone too.
    const auto before = file.schema();

    auto migrated = file.migrate();
    ASSERT_FALSE(migrated);
    EXPECT_EQ(migrated.error().kind, MigrateFailureKind::MigrationFailed);
    EXPECT_EQ(migrated.error().message, c.message);
    EXPECT_EQ(file.schema(), before);
  }
}

TEST(LibraryMigrations, AnUnwritableBackupsFolderLeavesTheFileUntouched) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  file.make_at(9);
  // A file where the folder should be stops the copy, even for root.
  testing::write_file(file.backups(), "in the way");
  const auto before = file.schema();

  auto migrated = file.migrate();
  ASSERT_FALSE(migrated);
  EXPECT_EQ(migrated.error().kind, MigrateFailureKind::BackupFailed);
  // No copy exists, so no path is given, unlike a failure inside a migration. The copy comes
  // before the first step, which is why the schema below has not moved at all.
  EXPECT_EQ(migrated.error().backup, std::nullopt);
  EXPECT_EQ(migrated.error().target, 19);
  EXPECT_THAT(migrated.error().message, HasSubstr("tessalytack.before-v19.db: "));
  EXPECT_EQ(file.schema(), before);
}

TEST(LibraryMigrations, TheConnectionThatRewroteACheckKeepsWorking) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  file.make_at(9);
  // A cascade into the links finds its tables, and the rewritten clause is in force at once.
  auto deleted = db::execute(file.db(), "DELETE FROM bookmarks WHERE uid = 'b-1'");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(*deleted, 1);
  // The sample rows have one link, 1-1, so the cascade from b-1 empties the table.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(file.db(), "SELECT count(*) FROM bookmark_tags")), 0);
  EXPECT_TRUE(db::execute(file.db(), "UPDATE bookmarks SET source = 'safari' WHERE uid = 'b-2'"));
  // At version 9 the clause takes "safari" but is still a closed list, so a value outside it is
  // refused.
  EXPECT_FALSE(db::execute(file.db(), "UPDATE bookmarks SET source = 'other' WHERE uid = 'b-2'"));
}

TEST(LibraryMigrations, PositionKeysKeepTheOldOrderThenFollowTheNames) {
  struct Collection {
    const char* name;
    // Empty is stored as NULL, a collection that was never given a place.
    std::optional<int> position;
  };
  struct Case {
    const char* name;
    std::optional<const char*> sort_language;
    std::vector<Collection> collections; // inserted in this order, so ids rise
    std::vector<std::string> order;      // names by position key; empty when no key is written
  };
  // In the second case gamma and zeta share position 1 and go by name, then comes delta at 2. The
  // rest follow by name: alpha, then Beta and beta, which tie when case is ignored and fall back
  // to the lower id. Swedish puts Ä after Z while English sorts it with A, so the last two cases
  // differ only in the language.
  const Case cases[] = {
      {"no positions, no keys", std::nullopt, {{"beta", {}}, {"alpha", {}}}, {}},
      {"positions first, ties and the rest by name, then id",
       std::nullopt,
       {{"delta", 2}, {"Beta", {}}, {"alpha", {}}, {"zeta", 1}, {"beta", {}}, {"gamma", 1}},
       {"gamma", "zeta", "delta", "alpha", "Beta", "beta"}},
      {"names in the sort language", "sv", {{"Äpple", {}}, {"Zebra", {}}, {"x", 1}}, {"x", "Zebra", "Äpple"}},
      {"names in English", "en", {{"Äpple", {}}, {"Zebra", {}}, {"x", 1}}, {"x", "Äpple", "Zebra"}},
  };
  testing::TempDir dir;
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LibraryFile file(dir / fmt::format("{}", ++folder));
    file.make_at(9);
    // The sample rows go first, so that only the names of the case are put in order.
    auto emptied = file.db().execute_batch("DELETE FROM bookmarks; DELETE FROM collections;");
    ASSERT_TRUE(emptied) << emptied.error().message;
    for (const Collection& collection : c.collections)
      ASSERT_TRUE(db::execute(file.db(),
                              "INSERT INTO collections (uid, name, position, created_at) VALUES (?1, ?1, ?2, "
                              "'2024-01-01T00:00:00.000Z')",
                              collection.name, collection.position));
    if (c.sort_language) {
      ASSERT_TRUE(db::execute(file.db(), "INSERT INTO app_settings (key, value) VALUES ('sort_language', ?1)",
                              *c.sort_language));
    }

    // Stops at version 10, so from version 9 this one step alone has written the keys that are
    // checked.
    ASSERT_TRUE(file.migrate(10));
    // Reading by position_key checks the stored order itself. With no keys written the filter
    // leaves nothing, which matches the empty list of the first case.
    const auto keyed = MUST(db::collect_rows(
        file.db(), "SELECT name FROM collections WHERE position_key IS NOT NULL ORDER BY position_key"));
    EXPECT_EQ(keyed, c.order);
    for (const auto& key : MUST(db::collect_rows(file.db(), "SELECT position_key FROM collections WHERE "
                                                            "position_key IS NOT NULL")))
      EXPECT_TRUE(library::is_valid_key(key)) << key;
  }
}

TEST(LibraryMigrations, Migration15KeepsOnlyTheCollectionColours) {
  testing::TempDir dir;
  LibraryFile file(dir.path());
  file.make_at(14);
  // Each pair is the colour before and the colour expected afterwards. The five known names stay
  // as they are, while an unknown one such as "red" becomes NULL, and so does "Lilac", because the
  // comparison heeds case.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> colours = {
      {"terracotta", "terracotta"}, {"green", "green"},    {"ochre", "ochre"},      {"blue", "blue"},
      {"lilac", "lilac"},           {"red", std::nullopt}, {"Lilac", std::nullopt}, {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  // With the sample collections gone, the table holds only the rows of the list, each found again
  // by its index in the uid.
  ASSERT_TRUE(file.db().execute_batch("DELETE FROM collections;"));
  for (std::size_t i = 0; i < colours.size(); ++i)
    ASSERT_TRUE(db::execute(file.db(),
                            "INSERT INTO collections (uid, name, color, created_at) VALUES (?1, ?1, ?2, "
                            "'2024-01-01T00:00:00.000Z')",
                            fmt::format("c{}", i), colours[i].first));

  ASSERT_TRUE(file.migrate());
  for (std::size_t i = 0; i < colours.size(); ++i)
    EXPECT_EQ(file.text(fmt::format("SELECT color FROM collections WHERE uid = 'c{}'", i)), colours[i].second)
        << colours[i].first.value_or("NULL");
}

} // namespace
} // namespace tessalytack::migrations
