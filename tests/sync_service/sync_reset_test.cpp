// The sync state of a library that a restore replaces, on real files: what the restored library
// keeps of the replaced one's sync group, its bookmarks and its tombstones.
#include "base/files.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_state/open_library.hpp"
#include "library_state/restore.hpp"
#include "sync/store/library_state.hpp"
#include "sync_service/baseline.hpp"
#include "transfer/library_restore.hpp"
#include "transfer/sync_reset.hpp"
#include "transfer/vacuum_into.hpp"

#include "support/captured_diag.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHub = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view kRoster = R"({"hub":"0a1b2c3d-0000-4000-8000-00000000000a","devices":[]})";

// Takes no parameters, so the texts passed in are fixed literals; add_bookmark() and
// add_collection() bind their values through db::execute instead.
void sql(db::Connection& connection, std::string_view batch) { MUST(connection.execute_batch(batch)); }
std::int64_t number(db::Connection& connection, std::string_view query) {
  return MUST(db::query_value<std::int64_t>(connection, query));
}
std::string text(db::Connection& connection, std::string_view query) {
  return MUST(db::query_value<std::string>(connection, query));
}

// With trashed false the CASE has no matching branch and deleted_at becomes NULL, which makes the
// row live. A collection_uid that matches no row gives NULL as well, so the collection has to be
// inserted before its bookmark or the link is silently lost.
void add_bookmark(db::Connection& connection, std::string_view uid, std::string_view url, bool trashed = false,
                  std::string_view collection_uid = "") {
  MUST(db::execute(connection,
                   "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at, collection_id) "
                   "VALUES (?1, ?2, 'Title', 'example', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
                   "CASE WHEN ?3 THEN '2026-01-02T00:00:00.000Z' END, (SELECT id FROM collections WHERE uid = ?4))",
                   std::string(uid), std::string(url), trashed, std::string(collection_uid)));
}
void add_collection(db::Connection& connection, std::string_view uid) {
  MUST(db::execute(connection,
                   "INSERT INTO collections (uid, name, created_at, position_key) VALUES (?1, ?1, 't', 'a0')",
                   std::string(uid)));
}

// Sets two libraries against each other: the working one that SetUp() fills, and the copy that
// make_copy() builds to take its place. Their rows overlap so that a planted uid stands for one
// rule of the merge, and the tests look those uids up in the result.
class SyncReset : public ::testing::Test {
protected:
  // b-both meets the copy by uid, b-same-url by address alone, b-only-here and b-trashed-here have
  // no match in the copy, and b-gone exists here as a tombstone alone. Collection c-1 goes in
  // first because b-only-here looks it up by uid.
  void SetUp() override {
    working_.emplace(MUST(library_state::open_library(paths_)).connection);
    db::Connection& w = *working_;
    add_collection(w, "c-1");
    add_bookmark(w, "b-both", "https://both.example/");
    add_bookmark(w, "b-same-url", "https://same-url.example/");
    add_bookmark(w, "b-only-here", "https://only-here.example/", false, "c-1");
    add_bookmark(w, "b-trashed-here", "https://trashed-here.example/", true);
    // bookmarks and tags are joined without a condition, so the one bookmark that the WHERE leaves
    // pairs with both tags and gets two rows. The tombstone is written without an hlc, so a later
    // check for one tests what the restore did with it.
    sql(w, "INSERT INTO tags (uid, name, created_at) VALUES ('t-1', 'alpha', 't'), ('t-2', 'beta', 't');"
           "INSERT INTO bookmark_tags SELECT b.id, t.id FROM bookmarks b, tags t WHERE b.uid = 'b-only-here';"
           "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES "
           "('b-gone', 'bookmark', '2026-02-01T00:00:00.000Z', '2026-02-02T00:00:00.000Z');");
  }

  // Called before the restore when the replaced library should belong to a sync group. The ids and
  // times saved here are what the restored library is compared with. ASSERT_GT returns from this
  // helper alone, so the calling test runs on after a failure here.
  void turn_on_sync_here() {
    db::Connection& w = *working_;
    old_replica_ = MUST(sync_service::ensure_sync_baseline(w)).text();
    MUST(db::execute(w, "INSERT INTO sync_meta (key, value) VALUES ('hub', ?1), ('roster', ?2)", std::string(kHub),
                     std::string(kRoster)));
    // A local edit moves the clock on.
    sql(w, "UPDATE bookmarks SET title = 'edited' WHERE uid = 'b-both'");
    // Read after the edit, so the floor for later comparisons includes the time that the edit
    // used.
    old_hlc_ = number(w, "SELECT value FROM sync_meta WHERE key = 'hlc'");
    ASSERT_GT(old_hlc_, 0);
  }

  // The content to restore: a library with a bookmark of the same uid, one of the same address in
  // its trash, the collection, and a bookmark that the working library purged.
  fs::path make_copy() {
    // The copy gets a folder and LibraryPaths of its own, so it shares no path with the working
    // library. The folder has to exist before the library is opened in it.
    const fs::path copy = dir_ / "picked" / "copy.db";
    fs::create_directories(copy.parent_path());
    db::Connection c =
        MUST(library_state::open_library(library_state::LibraryPaths::for_library_file(copy))).connection;
    add_collection(c, "c-1");
    add_bookmark(c, "b-both", "https://both-elsewhere.example/");
    // Shares its address with b-same-url but has another uid and lies in the trash, so a match by
    // address is tested apart from a match by uid.
    add_bookmark(c, "b-other-uid", "https://same-url.example/", true);
    add_bookmark(c, "b-gone", "https://gone.example/");
    // Refers to b-gone by uid. When the restore renews that uid, this row has to change with it,
    // or the dismissal would point to no bookmark.
    sql(c, "INSERT INTO duplicates_dismissed (url_key, uid, dismissed_at) VALUES ('gone.example/', 'b-gone', 't')");
    return copy;
  }

  void restore(const fs::path& copy) {
    const auto outcome = library_state::restore_into_open_library(*working_, paths_, copy);
    ASSERT_TRUE(std::holds_alternative<library_state::RestoreRestored>(outcome)) << outcome.index();
  }

  // One whole-record clock for every record, all of the one new origin.
  void expect_baseline(db::Connection& w) {
    // Entity 2 is counted against bookmarks, 0 against collections and 1 against tags. The tables
    // are counted without a filter on deleted_at, so trashed bookmarks need a clock too.
    EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE entity = 2 AND field = -1"),
              number(w, "SELECT count(*) FROM bookmarks"));
    EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE entity = 0 AND field = -1"),
              number(w, "SELECT count(*) FROM collections"));
    EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE entity = 1 AND field = -1"),
              number(w, "SELECT count(*) FROM tags"));
    // An edit after the baseline adds a clock for a single field, so this helper has to run before
    // a test makes its own edit. Entity 3 is exempt from the check.
    EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE field <> -1 AND entity <> 3"), 0);
    EXPECT_EQ(number(w, "SELECT count(DISTINCT origin) FROM sync_clock"), 1);
    EXPECT_EQ(number(w, "SELECT count(*) FROM sync_origins"), 1);
  }

  // The order of the members matters: paths_ is built from dir_, and members are destroyed in
  // reverse, so the connection closes before dir_ goes.
  testing::TempDir dir_;
  library_state::LibraryPaths paths_ = library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db");
  // Optional so that a test can close the library before its files are exchanged.
  std::optional<db::Connection> working_;
  std::string old_replica_;
  std::int64_t old_hlc_ = 0;
};

// Follows the planted rows through one restore. Four bookmarks of them remain: b-both, b-other-uid
// and the renewed b-gone from the copy, and b-only-here from the replaced library.
TEST_F(SyncReset, ARestoreOverASyncedLibraryKeepsItsGroupUnderANewReplica) {
  turn_on_sync_here();
  restore(make_copy());
  db::Connection& w = *working_;

  const std::string replica = text(w, "SELECT value FROM sync_meta WHERE key = 'replica'");
  EXPECT_NE(replica, old_replica_);
  EXPECT_TRUE(
      std::regex_match(replica, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The clock may stand still but not fall back, because old_hlc_ was already in use before the
  // restore.
  EXPECT_GE(number(w, "SELECT value FROM sync_meta WHERE key = 'hlc'"), old_hlc_);
  EXPECT_EQ(text(w, "SELECT value FROM sync_meta WHERE key = 'hub'"), kHub);
  EXPECT_EQ(text(w, "SELECT value FROM sync_meta WHERE key = 'roster'"), kRoster);
  EXPECT_EQ(number(w, "SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
  EXPECT_EQ(text(w, "SELECT origin FROM sync_origins"), replica);
  expect_baseline(w);

  // In both by uid, or by exact address (even in the new content's trash): not copied.
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-both'"), 1);
  EXPECT_EQ(text(w, "SELECT url FROM bookmarks WHERE uid = 'b-both'"), "https://both-elsewhere.example/");
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE url = 'https://same-url.example/'"), 1);
  // Live only in the replaced library: in the trash, dated now, with its tags and collection.
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-only-here' AND deleted_at = updated_at "
                      "AND deleted_at > '2026-12-01' AND url_key IS NOT NULL "
                      "AND collection_id = (SELECT id FROM collections WHERE uid = 'c-1')"),
            1);
  // make_copy() adds no tags, so both names have to come over from the replaced library.
  EXPECT_EQ(MUST(db::collect_rows(w, "SELECT t.name FROM tags t JOIN bookmark_tags bt ON bt.tag_id = t.id "
                                     "JOIN bookmarks b ON b.id = bt.bookmark_id WHERE b.uid = 'b-only-here' "
                                     "ORDER BY t.name")),
            (std::vector<std::string>{"alpha", "beta"}));
  // Only in the replaced library's trash: not copied.
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-trashed-here'"), 0);
  // Purged in the replaced library: back under a new version-7 uid, its dismissed duplicate too.
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-gone'"), 0);
  const std::string renewed = text(w, "SELECT uid FROM bookmarks WHERE url = 'https://gone.example/'");
  EXPECT_TRUE(
      std::regex_match(renewed, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << renewed;
  EXPECT_EQ(text(w, "SELECT uid FROM duplicates_dismissed"), renewed);
  // The tombstone outlives the return of the bookmark: the purge still holds for the old uid,
  // which is why the bookmark needs a new one.
  EXPECT_EQ(number(w, "SELECT count(*) FROM tombstones WHERE uid = 'b-gone' AND hlc IS NOT NULL"), 1);

  // The connection captures changes again, under the new replica.
  sql(w, "UPDATE bookmarks SET title = 'after' WHERE uid = 'b-both'");
  // The edit touches the title alone and the baseline had no field clocks for bookmarks, so
  // exactly one shows that the change was captured, and captured once.
  EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE field <> -1 AND entity = 2"), 1);
}

// Takes another way in: records from an export replace the rows through the open connection, with
// no library file to restore from. The sync state has to come out as it does after a restore from
// a file.
TEST_F(SyncReset, AnExportRestoredInPlaceOfASyncedLibraryKeepsItsGroup) {
  turn_on_sync_here();
  records::JsonLibrary file;
  file.bookmarks.push_back(records::JsonBookmark{.uid = "b-both",
                                                 .url = "https://from-export.example/",
                                                 .title = "Exported",
                                                 .domain = "from-export.example",
                                                 .created_at = "2026-01-01T00:00:00.000Z",
                                                 .updated_at = "2026-01-01T00:00:00.000Z",
                                                 .triaged_at = "2026-01-01T00:00:00.000Z"});
  db::Connection& w = *working_;
  const auto restored = restore_library_export(w, file, RestoreMode::replace, paths_.backups_folder);
  ASSERT_TRUE(restored);
  EXPECT_NE(text(w, "SELECT value FROM sync_meta WHERE key = 'replica'"), old_replica_);
  EXPECT_EQ(text(w, "SELECT value FROM sync_meta WHERE key = 'hub'"), kHub);
  EXPECT_GE(number(w, "SELECT value FROM sync_meta WHERE key = 'hlc'"), old_hlc_);
  // The replacement's deletions were no changes of this device: nothing came back as a purge.
  EXPECT_EQ(number(w, "SELECT count(*) FROM tombstones WHERE uid <> 'b-gone'"), 0);
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-only-here' AND deleted_at IS NOT NULL"), 1);
  expect_baseline(w);
  sql(w, "UPDATE bookmarks SET title = 'after' WHERE uid = 'b-both'");
  EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock WHERE field <> -1 AND entity = 2"), 1);
}

TEST_F(SyncReset, ASwapOfTheFilesKeepsTheGroupToo) {
  turn_on_sync_here();
  // The swap works on the files themselves, so the fixture's connection is closed first. working_
  // stays empty from here on, and the checks read through a connection opened on the swapped file.
  working_.reset();
  const auto outcome = library_state::restore_by_file_swap(paths_, make_copy());
  ASSERT_TRUE(std::holds_alternative<library_state::RestoreRestored>(outcome)) << outcome.index();
  db::Connection w = MUST(library_state::open_library(paths_)).connection;
  EXPECT_NE(text(w, "SELECT value FROM sync_meta WHERE key = 'replica'"), old_replica_);
  EXPECT_EQ(text(w, "SELECT value FROM sync_meta WHERE key = 'hub'"), kHub);
  EXPECT_GE(number(w, "SELECT value FROM sync_meta WHERE key = 'hlc'"), old_hlc_);
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-only-here' AND deleted_at IS NOT NULL"), 1);
  expect_baseline(w);
}

// Here the sync state sits in the copy and the working library has none. The copy's hub row comes
// along, but its replica id must not: the restored library would otherwise write under an id that
// the copy already uses.
TEST_F(SyncReset, ACopyThatSyncedElsewhereGetsANewReplicaOverAnUnsyncedLibrary) {
  const fs::path copy = make_copy();
  std::string copy_replica;
  {
    // The block closes this connection before restore() reads the file.
    auto opened = library_state::open_library(library_state::LibraryPaths::for_library_file(copy));
    ASSERT_TRUE(opened);
    copy_replica = MUST(sync_service::ensure_sync_baseline(opened->connection)).text();
    MUST(db::execute(opened->connection, "INSERT INTO sync_meta (key, value) VALUES ('hub', ?1)", std::string(kHub)));
  }
  restore(copy);
  db::Connection& w = *working_;
  const std::string replica = text(w, "SELECT value FROM sync_meta WHERE key = 'replica'");
  EXPECT_NE(replica, copy_replica);
  EXPECT_EQ(text(w, "SELECT value FROM sync_meta WHERE key = 'hub'"), kHub);
  expect_baseline(w);
}

TEST_F(SyncReset, ALibraryWithoutSyncIsRestoredWithoutSyncState) {
  restore(make_copy());
  db::Connection& w = *working_;
  // Two counts that cannot be negative add up to 0 only when both tables are empty.
  EXPECT_EQ(number(w, "SELECT (SELECT count(*) FROM sync_meta) + (SELECT count(*) FROM sync_clock)"), 0);
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-only-here'"), 0);
  // The purge is respected without sync too: the old uid does not return.
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks WHERE uid = 'b-gone'"), 0);
}

// The reset runs inside a transaction that its caller owns; it returns the error and leaves the
// rollback to that caller. The rows of sync_meta and two row counts are taken before and compared
// after.
TEST_F(SyncReset, AFailureAtTheBaselineLeavesNothingAfterTheRollback) {
  turn_on_sync_here();
  db::Connection& w = *working_;
  const std::string before = text(w, "SELECT json_group_array(json_array(key, value)) FROM sync_meta");
  const std::int64_t bookmarks = number(w, "SELECT count(*) FROM bookmarks");
  const std::int64_t clocks = number(w, "SELECT count(*) FROM sync_clock");
  const auto kept = MUST(library_db::sync_meta_rows(w));
  ASSERT_TRUE(kept);
  // A library with bookmarks this one lacks stands for the replaced one.
  const fs::path replaced = make_copy();
  // Refuses whole-record clocks, field -1, so the reset fails when it writes the baseline.
  // RAISE(ABORT) undoes just the failing statement; what the transaction wrote earlier stays until
  // the rollback. The TEMP trigger belongs to this connection and is not stored in the library
  // file.
  sql(w, "CREATE TEMP TRIGGER no_clocks BEFORE INSERT ON sync_clock WHEN NEW.field = -1 "
         "BEGIN SELECT RAISE(ABORT, 'no clocks'); END;");
  {
    auto transaction = MUST(db::Transaction::begin(w, db::TransactionBehavior::Immediate));
    const auto reset = reset_sync_for_replaced_library(w, *kept, replaced);
    ASSERT_FALSE(reset);
    // Makes sure that the trigger caused the failure and not something earlier, such as opening
    // the replaced file.
    EXPECT_NE(reset.error().message().find("no clocks"), std::string::npos) << reset.error().message();
    MUST(transaction.rollback());
  }
  EXPECT_EQ(text(w, "SELECT json_group_array(json_array(key, value)) FROM sync_meta"), before);
  EXPECT_EQ(number(w, "SELECT count(*) FROM bookmarks"), bookmarks);
  EXPECT_EQ(number(w, "SELECT count(*) FROM sync_clock"), clocks);
}

TEST_F(SyncReset, AReplacedLibraryThatCannotBeOpenedStillGetsSyncBack) {
  turn_on_sync_here();
  db::Connection& w = *working_;
  const auto kept = MUST(library_db::sync_meta_rows(w));
  ASSERT_TRUE(kept);
  testing::CapturedDiag diag;
  auto transaction = MUST(db::Transaction::begin(w, db::TransactionBehavior::Immediate));
  // A file that cannot be opened costs the rows it would have given, not the reset: the call
  // succeeds with 0 and reports one line for the bookmarks, then one for the purges.
  const auto reset = reset_sync_for_replaced_library(w, *kept, dir_ / "missing.db");
  ASSERT_TRUE(reset) << reset.error().message();
  EXPECT_EQ(*reset, 0);
  MUST(transaction.commit());
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].starts_with("The bookmarks of the replaced library were not kept in the trash: "));
  EXPECT_TRUE(lines[1].starts_with("The purges of the replaced library were not carried over: "));
  EXPECT_NE(text(w, "SELECT value FROM sync_meta WHERE key = 'replica'"), old_replica_);
  expect_baseline(w);
}

TEST_F(SyncReset, CopiesOfTheLibraryCarryNoKeyBytes) {
  turn_on_sync_here();
  db::Connection& w = *working_;
  // An earlier version kept the key in the library.
  const std::string key_text = "XKeyXKeyXKeyXKeyXKeyXKeyXKeyXKeyXKeyXKeyXKY=";
  MUST(db::execute(w, "INSERT INTO sync_meta (key, value) VALUES ('library_key', ?1), ('key_epoch', '4')", key_text));
  const fs::path copy = paths_.backups_folder / "copy.db";
  MUST(vacuum_into(w, copy));
  // Searches the raw bytes of the file, because SQLite can leave a deleted row's content in free
  // pages where no query finds it.
  const std::string bytes = MUST(files::read(copy));
  EXPECT_EQ(bytes.find(key_text), std::string::npos);
  // The hub and the roster stay: a restore of the copy puts its device list back.
  db::Connection read = MUST(db::Connection::open(copy, db::OpenMode::ReadOnly));
  EXPECT_EQ(number(read, "SELECT count(*) FROM sync_meta WHERE key IN ('hub', 'roster')"), 2);
  EXPECT_EQ(number(read, "SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
}

} // namespace
} // namespace tessalytack::transfer
