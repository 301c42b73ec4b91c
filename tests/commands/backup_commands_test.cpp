// The backup commands through the program's dispatcher and table, on a real library file: the
// copy made now and its check by SQLite's own tool, a damaged library refused, a copy saved where
// the person chose, and the listing and totals the page shows.
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/headless.hpp"
#include "commands/transfer/backup_commands.hpp"
#include "commands/transfer/last_export.hpp"
#include "library_state/check.hpp"
#include "library_state/library.hpp"
#include "library_state/library_files.hpp"
#include "support/child_process.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Calls the backup commands by name through a real dispatcher and checks the JSON answer, the
// files left on disk and the remembered export path. The fixture registers the library, the
// last-export record and a scripted save dialog as shared states, and the commands work on these.
// A test that saves to a chosen place sets the dialog's answer first, then makes the call. Two
// kinds of failure are kept apart: a refused call does not resolve and carries a code, while a
// save that fails still resolves and says so in its outcome.
class SaveChoice final : public FileDialogs {
public:
  // Holds one of three answers: a path, nothing for a cancelled dialog, or an error text for a
  // dialog that broke. It starts as cancelled, which the first save in the test below relies on.
  std::expected<std::optional<fs::path>, std::string> choice = std::nullopt;
  std::vector<SaveFileRequest> asked;

  std::expected<std::optional<fs::path>, std::string> choose_file_to_open() override { return choice; }
  std::expected<std::optional<fs::path>, std::string> choose_file_to_save(const SaveFileRequest& request) override {
    // Recorded before the answer is given, so a cancelled dialog still leaves its request to
    // check.
    asked.push_back(request);
    return choice;
  }
};

class BackupCommands : public ::testing::Test {
protected:
  // The members are built before this body runs, so the library object gets its paths before the
  // file is written.
  BackupCommands() {
    testing::make_library(paths_.library_file, 19);
    states_.manage(library_);
    states_.manage(last_);
    // Registered under the interface type; dialogs_ keeps the concrete type so that a test can
    // change the answer and read the requests.
    states_.manage<FileDialogs>(dialogs_);
  }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  // Throws if the backups folder does not exist, so call it only after a copy was made. The order
  // of the names is unspecified.
  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths_.backups_folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // The order of the members matters: the paths need the folder, the library needs the paths, and
  // the dispatcher needs the app. Destruction runs backwards, so the folder outlives everything
  // that uses files in it.
  testing::TempDir dir_;
  library_state::LibraryPaths paths_ = library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db");
  std::shared_ptr<library_state::Library> library_ = library_state::Library::make(paths_);
  std::shared_ptr<LastExport> last_ = std::make_shared<LastExport>();
  std::shared_ptr<SaveChoice> dialogs_ = std::make_shared<SaveChoice>();
  RecordingSink sink_;
  States states_;
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
};

TEST_F(BackupCommands, BackUpNowWritesASoundCopyAndAnswersTheTotals) {
  {
    // The block closes this connection before the first command runs. The one row is what the
    // listing later counts as 1 bookmark.
    db::Connection connection = testing::open_plain(paths_.library_file);
    MUST(connection.execute_batch("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
                                  "('b1', 'https://a.example/', 'A', 'a.example', '2026-01-01T00:00:00.000Z', "
                                  "'2026-01-01T00:00:00.000Z');"));
  }
  EXPECT_EQ(call("get_data_summary").value["copies"], 0);
  const CallAnswer made = call("back_up_now");
  ASSERT_TRUE(made.resolved) << made.value.dump();
  EXPECT_EQ(made.value["copies"], 1);
  EXPECT_EQ(made.value["backups_folder"], paths_.backups_folder.string());
  EXPECT_EQ(made.value["library_folder"], dir_.path().string());
  ASSERT_TRUE(made.value["last_copy"].is_string());
  const std::vector<std::string> names = copies();
  // Stops here on a wrong count, as names[0] is read next.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith("tessalytack.manual-"));

  // SQLite's own tool finds the copy whole.
  const testing::ChildResult checked =
      testing::run_child({.argv = {"sqlite3", (paths_.backups_folder / names[0]).string(), "PRAGMA integrity_check;"}});
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  // A sound database answers the single row "ok" and damage comes back as other rows, so the
  // output is compared as well as the exit code.
  EXPECT_EQ(checked.out, "ok\n");

  const CallAnswer listed = call("list_backups");
  ASSERT_TRUE(listed.resolved) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["file_name"], names[0]);
  EXPECT_EQ(listed.value[0]["kind"], "manual");
  EXPECT_EQ(listed.value[0]["bookmarks"], 1);
  // With a single copy, the newest time in the totals and the time in the listing must be the same
  // value.
  EXPECT_EQ(listed.value[0]["created_at"], made.value["last_copy"]);

  // A second copy the same moment is listed beside the first, not in its place.
  const CallAnswer again = call("back_up_now");
  ASSERT_TRUE(again.resolved) << again.value.dump();
  EXPECT_EQ(again.value["copies"], 2);
  const CallAnswer both = call("list_backups");
  ASSERT_EQ(both.value.size(), 2u);
  for (const Json& entry : both.value)
    EXPECT_EQ(entry["kind"], "manual");
}

TEST_F(BackupCommands, ADamagedLibraryIsNotCopied) {
  testing::damage_an_index(paths_.library_file);
  const CallAnswer refused = call("back_up_now");
  ASSERT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value["code"], "database_error");
  EXPECT_FALSE(refused.value.contains("detail"));
  EXPECT_THAT(refused.value["message"].get<std::string>(), StartsWith("the library is damaged, no copy was made: "));
  // The refusal comes before the folder is made, so not even an empty one is left.
  EXPECT_FALSE(fs::exists(paths_.backups_folder));

  // The same damage through the save command: the call resolves, and the text that was the message
  // above is now the detail.
  dialogs_->choice = dir_ / "mine.db";
  const CallAnswer saved = call("save_backup_copy");
  ASSERT_TRUE(saved.resolved);
  EXPECT_EQ(saved.value["outcome"], "failed");
  EXPECT_EQ(saved.value["file_name"], "mine.db");
  EXPECT_THAT(saved.value["detail"].get<std::string>(), StartsWith("the library is damaged, no copy was made: "));
  EXPECT_FALSE(fs::exists(dir_ / "mine.db"));
}

TEST_F(BackupCommands, SaveBackupCopyWritesTheChosenFileAndRemembersIt) {
  // The offered name carries the local date of the call, which may turn over during it.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(call("save_backup_copy").value.dump(), R"({"outcome":"cancelled"})");
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(dialogs_->asked.size(), 1u);
  EXPECT_EQ(dialogs_->asked[0].filter_name, "Tessaly Tack");
  EXPECT_EQ(dialogs_->asked[0].extension, "db");
  // If the call starts before midnight and ends after it, the first name has the old date and the
  // second the new one; either is right.
  EXPECT_THAT(dialogs_->asked[0].file_name, AnyOf(backup_copy_file_name(before), backup_copy_file_name(after)));
  EXPECT_THAT(dialogs_->asked[0].file_name, StartsWith("tessaly-tack-backup-2"));
  EXPECT_FALSE(MUST(last_->last.lock())->has_value());

  // A name without extension is written as it was chosen; the backups folder is not touched.
  dialogs_->choice = dir_ / "copies" / "mine";
  // The "copies" folder does not exist yet, so the save has to make it.
  EXPECT_EQ(call("save_backup_copy").value.dump(), R"({"outcome":"saved","file_name":"mine"})");
  EXPECT_EQ(library_state::inspect_library_file(dir_ / "copies" / "mine"), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "copies" / "mine.db.partial"));
  EXPECT_FALSE(fs::exists(paths_.backups_folder));
  EXPECT_EQ(*MUST(last_->last.lock()), dir_ / "copies" / "mine");

  // A place that cannot be written is an outcome, not an error.
  testing::write_file(dir_ / "blocked", "x");
  // "blocked" is a plain file, so nothing can be created beneath it and the write must fail.
  dialogs_->choice = dir_ / "blocked" / "copy.db";
  const CallAnswer failed = call("save_backup_copy");
  EXPECT_EQ(failed.value["outcome"], "failed");
  EXPECT_EQ(failed.value["file_name"], "copy.db");
  // A failed save keeps the path of the last one that worked.
  EXPECT_EQ(*MUST(last_->last.lock()), dir_ / "copies" / "mine");

  // A broken dialog, unlike a failed write, rejects the call and passes its text on unchanged.
  dialogs_->choice = std::unexpected(std::string("the portal went away"));
  const CallAnswer broken = call("save_backup_copy");
  EXPECT_FALSE(broken.resolved);
  EXPECT_EQ(broken.value["code"], "internal");
  EXPECT_EQ(broken.value["message"], "the portal went away");
}

} // namespace
} // namespace tessalytack::commands
