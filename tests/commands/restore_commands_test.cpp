// The restore commands through the program's dispatcher and table, on real library files: a JSON
// library file checked and restored by merge and replace, and what each leaves behind.
#include "base/guarded.hpp"
#include "commands/app.hpp"
#include "commands/background_runs.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/headless.hpp"
#include "commands/transfer/restore_commands.hpp"
#include "db/rows.hpp"
#include "library_db/db_state.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "library_state/library_files.hpp"
#include "lifecycle/lifecycle.hpp"
#include "offline/library_effects.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"
#include "transfer/library_export.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Rows refer to each other by rowid, so this must run on a library with no rows yet: Work is 1,
// Home 2 and Plans 3, a child of Home. b1 is untriaged in Work with both tags, b2 is triaged in
// Plans with 'later', and b3 is triaged, deleted and in no collection. The expected counts below
// come from this: 3 bookmarks, 3 collections, 2 tags, 1 in the inbox, 1 in the trash.
constexpr const char* kSomeLibrary = R"sql(
PRAGMA application_id = 1515279435;
INSERT INTO collections (uid, name, created_at, position_key) VALUES
  ('c1', 'Work', '2026-01-01T00:00:00.000Z', 'm'),
  ('c2', 'Home', '2026-01-02T00:00:00.000Z', 'n');
INSERT INTO collections (uid, name, created_at, parent_id) VALUES ('c3', 'Plans', '2026-01-03T00:00:00.000Z', 2);
INSERT INTO bookmarks (uid, url, title, domain, collection_id, created_at, updated_at, triaged_at, deleted_at) VALUES
  ('b1', 'https://a.example/', 'A', 'a.example', 1, '2026-02-01T00:00:00.000Z', '2026-02-01T00:00:00.000Z', NULL, NULL),
  ('b2', 'https://b.example/', 'B', 'b.example', 3, '2026-02-02T00:00:00.000Z', '2026-02-02T00:00:00.000Z',
   '2026-02-03T00:00:00.000Z', NULL),
  ('b3', 'https://c.example/', 'C', 'c.example', NULL, '2026-02-03T00:00:00.000Z', '2026-02-04T00:00:00.000Z',
   '2026-02-03T00:00:00.000Z', '2026-02-05T00:00:00.000Z');
INSERT INTO tags (uid, name, created_at) VALUES ('t1', 'read', '2026-01-01T00:00:00.000Z'),
  ('t2', 'later', '2026-01-01T00:00:00.000Z');
INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (1, 1), (1, 2), (2, 2);
)sql";

// Stands in for the file dialogs: it answers at once with a path set by the test and records what
// it was asked, so no window opens.
class PickedFile final : public FileDialogs {
public:
  // Empty stands for a dialog closed without a choice, which pick_backup reports as "cancelled".
  std::optional<fs::path> choice;
  std::vector<OpenFileRequest> asked;
  std::expected<std::optional<fs::path>, std::string> choose_file_to_open() override { return choice; }
  std::expected<std::optional<fs::path>, std::string> choose_file_to_save(const SaveFileRequest&) override {
    return std::nullopt;
  }
  std::expected<std::optional<fs::path>, std::string> choose_library_file(const OpenFileRequest& request) override {
    asked.push_back(request);
    return choice;
  }
};

// Members are built in declaration order and that order is needed: the state opens the file named
// by paths_, opening_ refers to library_, lifecycle_ and clock_, and the dispatcher refers to
// app_. conn_ comes last so that it is destroyed first and gives up the connection before the
// state goes.
class RestoreCommands : public ::testing::Test {
protected:
  RestoreCommands() {
    states_.manage(state_);
    states_.manage(library_);
    states_.manage(picked_);
    states_.manage<FileDialogs>(dialogs_);
    states_.manage<Refresher>(refresher_);
    states_.manage(std::make_shared<Checker>(testing::test_runtime()));
    // An aliasing pointer with an empty owner: it points at opening_ but never deletes it.
    // opening_ is declared before states_, so it outlives the pointer.
    states_.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening_));
    // The connection is taken right here, so a test can fill the library at once but must call
    // conn_.reset() before its first command.
    conn_.emplace(MUST(state_->conn()));
  }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  // Only valid while conn_ is filled: the first star opens the optional, the second the lock.
  // After conn_.reset() a test must emplace it again before calling this or exported().
  db::Connection& connection() { return **conn_; }
  // The export time is a fixed, value-initialized UtcTime, so two exports of equal content are
  // equal texts. The tests compare whole libraries this way, and it needs conn_ held.
  std::string exported() { return MUST(transfer::export_json(connection(), std::nullopt, values::UtcTime{})).text; }

  testing::TempDir dir_;
  library_state::LibraryPaths paths_ = library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db");
  std::shared_ptr<library_db::DbState> state_ =
      library_db::db_state_new(testing::open_fresh_library(paths_.library_file),
                               std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
  std::shared_ptr<library_state::Library> library_ = library_state::Library::make(paths_);
  std::shared_ptr<PickedBackup> picked_ = std::make_shared<PickedBackup>();
  std::shared_ptr<PickedFile> dialogs_ = std::make_shared<PickedFile>();
  std::shared_ptr<Refresher> refresher_ = std::make_shared<Refresher>(testing::test_runtime(), Refresher::Options{});
  lifecycle::Lifecycle lifecycle_;
  const SystemClock clock_;
  library_open::LibraryOpen opening_{library_, lifecycle_, testing::test_runtime().make_serial(), clock_};
  RecordingSink sink_;
  States states_;
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
  // Held only between calls, never while a command runs.
  std::optional<Locked<db::Connection>> conn_;
};

// Sets the picked path directly, as if a pick had succeeded, for a test whose states have no
// dialogs. The lock is released on return, before restore_backup reads the path; a poisoned lock
// is passed on as the error.
std::expected<void, PoisonedLock> hold(PickedBackup& picked, const fs::path& path) {
  auto held = TRY(picked.path.lock());
  *held = path;
  return {};
}

// A null payload leaves the bare name, such as "library-invalidated"; otherwise the payload's JSON
// follows after a space, so one matcher covers names, payloads and order.
std::vector<std::string> event_names(RecordingSink& sink) {
  std::vector<std::string> names;
  for (const auto& [name, payload] : sink.take())
    names.push_back(name + (payload.is_null() ? "" : " " + payload.dump()));
  return names;
}

// Checking only looks: both a good and a bad file get an outcome, and no event tells the page of a
// change.
TEST_F(RestoreCommands, CheckRestorePreviewsAFileAndRefusesADamagedOne) {
  MUST(connection().execute_batch(kSomeLibrary));
  const std::string file = exported();
  // The export needs the connection, the command needs it free, hence the release between the two.
  conn_.reset();
  const CallAnswer ready = call("check_restore", Json{{"content", file}});
  ASSERT_TRUE(ready.resolved) << ready.value.dump();
  // The 3 bookmarks include the trashed b3, in the file and in "current", the library's own count.
  // The 1970 time is the fixed one passed by exported().
  EXPECT_EQ(ready.value.dump(), R"({"outcome":"ready","preview":{"bookmarks":3,"collections":3,"tags":2,)"
                                R"("exported_at":"1970-01-01T00:00:00.000Z","current":3}})");
  const CallAnswer text = call("check_restore", Json{{"content", "hello"}});
  EXPECT_EQ(text.value.dump(), R"({"outcome":"rejected","problem":{"problem":"not_json"}})");
  EXPECT_TRUE(sink_.take().empty());
}

// All three bookmarks are recognized as existing, so nothing is added, and the export afterwards
// must equal the one before to the last character.
TEST_F(RestoreCommands, MergeOfTheLibrarysOwnExportAddsNothing) {
  MUST(connection().execute_batch(kSomeLibrary));
  const std::string file = exported();
  conn_.reset();
  ASSERT_EQ(call("check_restore", Json{{"content", file}}).value["outcome"], "ready");
  const CallAnswer merged = call("restore_library", Json{{"content", file}, {"mode", "merge"}});
  ASSERT_TRUE(merged.resolved) << merged.value.dump();
  EXPECT_EQ(merged.value.dump(), R"({"outcome":"restored","summary":{"added":0,"in_inbox":0,"in_trash":0,)"
                                 R"("existing":3,"collections":[],"tags":0,"backup":null}})");
  // The page is told to reload even though the merge added nothing.
  EXPECT_THAT(event_names(sink_), ElementsAre("library-invalidated"));
  conn_.emplace(MUST(state_->conn()));
  EXPECT_EQ(exported(), file);
  // Unlike a replace, a merge makes no copy first, which agrees with the null "backup" in its
  // summary.
  EXPECT_FALSE(fs::exists(paths_.backups_folder));
}

// The library is changed in four ways after the export: a bookmark added, a collection renamed, a
// tag link removed and a tag added. An equal export at the end proves that each one was undone.
TEST_F(RestoreCommands, ReplaceGivesExactlyTheExportedContent) {
  MUST(connection().execute_batch(kSomeLibrary));
  const std::string file = exported();
  MUST(connection().execute_batch(
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES ('b9', 'https://later.example/', "
      "'L', 'later.example', '2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z');"
      "UPDATE collections SET name = 'Renamed' WHERE uid = 'c1'; DELETE FROM bookmark_tags WHERE bookmark_id = 2;"
      "INSERT INTO tags (uid, name, created_at) VALUES ('t9', 'extra', '2026-03-01T00:00:00.000Z');"));
  conn_.reset();
  const CallAnswer replaced = call("restore_library", Json{{"content", file}, {"mode", "replace"}});
  ASSERT_TRUE(replaced.resolved) << replaced.value.dump();
  const Json summary = replaced.value["summary"];
  // After a replace every bookmark of the file counts as added, although the same three were in
  // the library before. b3 is the one in the trash and b1, never triaged, the one in the inbox; b2
  // is in neither.
  EXPECT_EQ(summary["added"], 3);
  EXPECT_EQ(summary["existing"], 0);
  EXPECT_EQ(summary["in_trash"], 1);
  EXPECT_EQ(summary["in_inbox"], 1);
  EXPECT_EQ(summary["tags"], 2);
  // The names come from the file, so "Work" and not "Renamed", and they are listed by name rather
  // than in the order of insertion.
  EXPECT_EQ(summary["collections"], (Json{"Home", "Plans", "Work"}));
  // The summary gives a bare file name, to be looked up in the backups folder.
  const std::string backup = summary["backup"];
  EXPECT_TRUE(fs::exists(paths_.backups_folder / backup));
  conn_.emplace(MUST(state_->conn()));
  EXPECT_EQ(exported(), file);
}

// Covers three ways to fail: the disk filling up midway, a backup that cannot be made, and content
// that contradicts itself.
TEST_F(RestoreCommands, AFailedRestoreLeavesTheLibraryAsItWas) {
  MUST(connection().execute_batch(kSomeLibrary));
  const std::string before = exported();
  // A file far larger than the room the library may still take.
  Json big = Json::parse(before);
  // The titles alone come to 2000 times 200, or 400,000 characters, so the 20 spare pages allowed
  // below run out while rows are being written.
  for (int i = 0; i < 2000; ++i)
    big["bookmarks"].push_back(Json{{"uid", "big-" + std::to_string(i)},
                                    {"url", "https://big.example/" + std::to_string(i)},
                                    {"title", std::string(200, 'x')},
                                    {"description", nullptr},
                                    {"notes", nullptr},
                                    {"domain", "big.example"},
                                    {"image_url", nullptr},
                                    {"favicon_url", nullptr},
                                    {"is_favorite", false},
                                    {"collection", nullptr},
                                    {"tags", {"bulk"}},
                                    {"source", nullptr},
                                    {"created_at", "2026-01-01T00:00:00.000Z"},
                                    {"updated_at", "2026-01-01T00:00:00.000Z"},
                                    {"triaged_at", nullptr},
                                    {"deleted_at", nullptr}});
  // The limit is the present size plus 20 pages, so small writes still fit. SQLite keeps
  // max_page_count per connection and not in the file, so it has to be set on the connection the
  // commands use.
  const std::int64_t pages = MUST(db::pragma_value<std::int64_t>(connection(), "page_count"));
  MUST(connection().execute_batch(fmt::format("PRAGMA max_page_count = {}", pages + 20)));
  conn_.reset();
  // Each round takes the connection back to inspect the library and releases it again, or the next
  // restore would find it held.
  for (const char* mode : {"merge", "replace"}) {
    SCOPED_TRACE(mode);
    const CallAnswer full = call("restore_library", Json{{"content", big.dump()}, {"mode", mode}});
    ASSERT_FALSE(full.resolved);
    EXPECT_EQ(full.value["code"], "disk_full") << full.value.dump();
    conn_.emplace(MUST(state_->conn()));
    // An error halfway must roll back; a transaction left open would also take in whatever is
    // written next.
    EXPECT_FALSE(connection().in_transaction());
    EXPECT_EQ(exported(), before);
    conn_.reset();
  }
  // The copy made before the replace stays.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.backups_folder), fs::directory_iterator()), 1);
  // Neither failure may tell the page that the library changed.
  EXPECT_TRUE(sink_.take().empty());

  // A backups folder that cannot be written stops a replace before anything changes.
  fs::remove_all(paths_.backups_folder);
  // A plain file in the folder's place makes every attempt to write a copy there fail.
  testing::write_file(paths_.backups_folder, "not a folder");
  // A failed backup is an outcome of a resolved kind, unlike the full disk, which came as an error
  // code. The merge on the next line succeeds in the same conditions, since it needs no copy.
  EXPECT_EQ(call("restore_library", Json{{"content", before}, {"mode", "replace"}}).value["outcome"], "backup_failed");
  EXPECT_EQ(call("restore_library", Json{{"content", before}, {"mode", "merge"}}).value["outcome"], "restored");

  // The first collection becomes its own parent. The backups folder is still unusable here, so the
  // answer "loop" also shows that the content is judged before a backup is tried.
  Json cycle = Json::parse(before);
  cycle["collections"][0]["parent"] = cycle["collections"][0]["uid"];
  EXPECT_EQ(call("restore_library", Json{{"content", cycle.dump()}, {"mode", "replace"}}).value["problem"]["damage"],
            "loop");
}

// Follows one library through a whole exchange: a copy is picked and restored, the replaced
// library comes back from its own copy, and then come sources that must be refused.
TEST_F(RestoreCommands, PickAndRestoreACopyIntoTheOpenLibrary) {
  MUST(connection().execute_batch(kSomeLibrary));
  const fs::path copy = dir_ / "picked.db";
  testing::make_library(copy, 12);
  conn_.reset();

  EXPECT_EQ(call("pick_backup").value.dump(), R"({"outcome":"cancelled"})");
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].filter_name, "Tessaly Tack");
  EXPECT_EQ(dialogs_->asked[0].extension, "db");
  // The dialog is to start in the backups folder, where the program's own copies lie.
  EXPECT_EQ(dialogs_->asked[0].folder, paths_.backups_folder);
  // Nothing picked yet.
  EXPECT_EQ(call("restore_backup", Json{{"source", {{"from", "picked"}}}}).value["detail"], "copy_gone");

  dialogs_->choice = copy;
  const CallAnswer ready = call("pick_backup");
  EXPECT_EQ(ready.value["outcome"], "ready");
  EXPECT_EQ(ready.value["copy"]["file_name"], "picked.db");
  EXPECT_EQ(ready.value["copy"]["kind"], "other");
  EXPECT_EQ(ready.value["copy"]["bookmarks"], 0);

  // The page sends no path, only "picked"; the command uses the one held since pick_backup.
  const CallAnswer restored = call("restore_backup", Json{{"source", {{"from", "picked"}}}});
  ASSERT_TRUE(restored.resolved) << restored.value.dump();
  EXPECT_EQ(restored.value["outcome"], "restored");
  EXPECT_EQ(restored.value["bookmarks"], 0);
  // The file name of the copy made of the library just replaced; it is used further down to bring
  // that library back.
  const std::string previous = restored.value["previous"];
  EXPECT_THAT(previous, ::testing::StartsWith("tessalytack.before-restore-"));
  // The key is left out altogether rather than sent as null.
  EXPECT_FALSE(restored.value.contains("offline_left_out"));
  EXPECT_THAT(event_names(sink_), ElementsAre(R"(library-status {"state":"ready","damaged":false,"moved_aside":null})",
                                              "library-invalidated"));
  // The preview refresh hears that its rows are gone.
  EXPECT_TRUE(refresher_->discarding());
  // The connection comes from the same DbState as before, so the content was exchanged beneath it
  // without a new state.
  conn_.emplace(MUST(state_->conn()));
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection(), "SELECT count(*) FROM bookmarks")), 0);
  // The log's checkpoints, paused for the copy, go on with the restored content.
  EXPECT_TRUE(state_->checkpoints().running());
  // SQLite's own automatic checkpoints must still be off after the exchange, as the program runs
  // its own.
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection(), "PRAGMA wal_autocheckpoint")), 0);
  conn_.reset();

  // The listed copy of the replaced library brings it back.
  const CallAnswer back = call("restore_backup", Json{{"source", {{"from", "listed"}, {"file_name", previous}}}});
  EXPECT_EQ(back.value["outcome"], "restored") << back.value.dump();
  // The answer counts 2 because it leaves out the trashed b3, while the table count below is 3
  // with it.
  EXPECT_EQ(back.value["bookmarks"], 2);
  conn_.emplace(MUST(state_->conn()));
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(connection(), "SELECT count(*) FROM bookmarks")), 3);
  conn_.reset();

  // A path that leaves the folder, an unfinished copy, and a well-formed name with no file behind
  // it: all get the same answer.
  for (const char* name : {"../tessalytack.db", "tessalytack.auto-x.db.partial", "tessalytack.auto-20200101-000000.db"})
    EXPECT_EQ(call("restore_backup", Json{{"source", {{"from", "listed"}, {"file_name", name}}}}).value["detail"],
              "copy_gone")
        << name;

  // A text file is refused and forgotten.
  testing::write_file(dir_ / "notes.db", "hello");
  dialogs_->choice = dir_ / "notes.db";
  // picked.db was still held from before. After this refusal "picked" must lead nowhere; otherwise
  // the next call would restore the earlier choice.
  EXPECT_EQ(call("pick_backup").value.dump(),
            R"({"outcome":"rejected","file_name":"notes.db","problem":{"problem":"not_database"}})");
  EXPECT_EQ(call("restore_backup", Json{{"source", {{"from", "picked"}}}}).value["detail"], "copy_gone");
}

// Uses its own states without a DbState, so for these commands no library is open and
// restore_backup has to go by the library's status.
TEST_F(RestoreCommands, RestoreWaitsForAnOpeningLibraryAndSwapsFilesAfterAFailedOne) {
  States states;
  states.manage(library_);
  states.manage(picked_);
  states.manage(std::shared_ptr<library_open::LibraryOpen>(std::shared_ptr<void>(), &opening_));
  App app{sink_, states, testing::test_runtime()};
  Dispatcher dispatcher{command_table(), app};
  const fs::path copy = dir_ / "picked.db";
  testing::make_library(copy, 19);
  MUST(hold(*picked_, copy));
  conn_.reset();

  // While the status is still "opening" the file may be in use, so the restore is turned away as
  // busy instead of exchanging files.
  const CallAnswer opening = call_command(dispatcher, "restore_backup", Json{{"source", {{"from", "picked"}}}});
  EXPECT_EQ(opening.value["code"], "database_busy");
  EXPECT_EQ(opening.value["detail"], "library_opening");

  // After a failed open nothing holds the library, and the same call is now allowed.
  library_->set_status(
      library_state::open_failure_new(library_state::OpenFailureCode::DB_CORRUPT, "bad", paths_.library_file));
  // The open that follows the swap only starts; this test's lifecycle has ended.
  lifecycle_.stop();
  const CallAnswer restored = call_command(dispatcher, "restore_backup", Json{{"source", {{"from", "picked"}}}});
  ASSERT_TRUE(restored.resolved) << restored.value.dump();
  EXPECT_EQ(restored.value["outcome"], "restored");
  // No event is sent here, unlike a restore into an open library; the status moves from failed
  // back to opening, which the next line checks.
  EXPECT_TRUE(sink_.take().empty());
  EXPECT_TRUE(std::holds_alternative<library_state::StatusOpening>(library_->status()));
  // Joined while the fixture's members and the temporary folder still exist.
  opening_.join();
}

} // namespace
} // namespace tessalytack::commands
