// The backup destination commands through the program's dispatcher and table: adding a folder
// through the folder picker (cancelled, an address, the library's own folder, a new folder and
// its first copy), removing it, and opening only folder destinations.
#include "backup/backup_folder_state.hpp"
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/file_dialogs.hpp"
#include "commands/headless.hpp"
#include "commands/shell_port.hpp"
#include "library_state/library.hpp"
#include "library_state/library_files.hpp"
#include "support/no_window.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Runs commands from the program's table against a temporary library directory, with the folder
// picker and the shell replaced by recording doubles. The fixture registers its objects in a
// States, where the command bodies find them by type. A test sets the answer the picker will give,
// calls a command by name, and then compares the returned JSON with the recorded events, the state
// object and the files on disk. The destinations object is shared between fixture and commands, so
// a test can also write entries into it directly and see them through the commands.
class FolderPicker final : public FileDialogs {
public:
  // Three outcomes fit in here: an error text, an empty optional for a cancelled dialog, and a
  // picked folder. The default is the cancelled one.
  std::expected<std::optional<PickedFolder>, std::string> answer = std::nullopt;
  std::vector<std::string> titles;

  std::expected<std::optional<fs::path>, std::string> choose_file_to_open() override { return std::nullopt; }
  std::expected<std::optional<fs::path>, std::string> choose_file_to_save(const SaveFileRequest&) override {
    return std::nullopt;
  }
  std::expected<std::optional<PickedFolder>, std::string> choose_folder(const std::string& title) override {
    titles.push_back(title);
    return answer;
  }
};

class DestinationCommands : public ::testing::Test {
protected:
  // Runs after the members below are initialised, so the library and destination objects already
  // hold their paths when the library file is made. The dispatcher exists by then too; it needs
  // the states at the first call, not at construction.
  DestinationCommands() {
    testing::make_library(paths_.library_file, 19);
    fs::create_directories(dir_ / "usb");
    states_.manage(library_);
    states_.manage(destinations_);
    // The interface is named explicitly because deduction from picker_ would give FolderPicker, a
    // different type from the interface the commands are written against.
    states_.manage<FileDialogs>(picker_);
    states_.manage<ShellPort>(opener_);
  }

  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  CallAnswer add() { return call("add_backup_folder", Json{{"title", "Choose a backup folder"}}); }

  // Declared first because paths_ is built from it, and so destroyed last, after the objects that
  // work with files inside it.
  testing::TempDir dir_;
  library_state::LibraryPaths paths_ =
      library_state::LibraryPaths::for_library_file(dir_ / "library" / "tessalytack.db");
  std::shared_ptr<library_state::Library> library_ = library_state::Library::make(paths_);
  std::shared_ptr<backup::BackupFolderState> destinations_ = backup::BackupFolderState::load(paths_.library_file);
  std::shared_ptr<FolderPicker> picker_ = std::make_shared<FolderPicker>();
  std::shared_ptr<testing::RecordingShell> opener_ = std::make_shared<testing::RecordingShell>();
  RecordingSink sink_;
  States states_;
  // Takes the sink and the states declared above, so it has to stay below them and above the
  // dispatcher that takes it.
  App app_{sink_, states_, testing::test_runtime()};
  Dispatcher dispatcher_{command_table(), app_};
};

TEST_F(DestinationCommands, AddingAFolderThroughThePicker) {
  // Cancelled, or an address that is no local folder: the list as it is, and nothing sent.
  for (const std::optional<PickedFolder>& answer : {std::optional<PickedFolder>(), std::optional(PickedFolder{})}) {
    picker_->answer = answer;
    const CallAnswer unchanged = add();
    ASSERT_TRUE(unchanged.resolved) << unchanged.value.dump();
    EXPECT_EQ(unchanged.value, Json::array());
  }
  EXPECT_TRUE(sink_.events().empty());
  // An unchanged list must also leave no state file beside the library.
  EXPECT_FALSE(fs::exists(dir_ / "library" / "backup-folder.json"));
  EXPECT_EQ(picker_->titles.front(), "Choose a backup folder");

  // This is the directory that holds the library file itself, so the pick is refused with a detail
  // and not just ignored like a cancelled one.
  picker_->answer = std::optional(PickedFolder{dir_ / "library"});
  const CallAnswer own = add();
  ASSERT_FALSE(own.resolved);
  EXPECT_EQ(own.value["detail"], "backup_folder_in_library");

  picker_->answer = std::optional(PickedFolder{dir_ / "usb"});
  const CallAnswer added = add();
  ASSERT_TRUE(added.resolved) << added.value.dump();
  ASSERT_EQ(added.value.size(), 1u);
  EXPECT_EQ(added.value[0]["kind"], "folder");
  EXPECT_EQ(added.value[0]["path"], (dir_ / "usb").string());
  // Null marks a destination to which sealing does not apply; a bucket entry gives false or true
  // here.
  EXPECT_EQ(added.value[0]["sealed"], nullptr);
  const auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  // The first copy runs in the background and may already have sent more, so just the front event
  // is pinned. Its payload being the new list also shows that the refused pick before it sent
  // nothing.
  EXPECT_EQ(events.front().first, "backup-folder");
  EXPECT_EQ(events.front().second, added.value);
  EXPECT_EQ(call("get_backup_folders").value, added.value);

  // The first copy follows on its own and is recorded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 20 ms until the copy time appears or 20 seconds have passed. Running out of time
  // does not fail here but at the is_string check below, which prints the list.
  while (std::chrono::steady_clock::now() < deadline && call("get_backup_folders").value[0]["last_copy_at"].is_null())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const Json listed = call("get_backup_folders").value;
  EXPECT_TRUE(listed[0]["last_copy_at"].is_string()) << listed.dump();
  EXPECT_EQ(listed[0]["unreachable"], false);
  const std::vector<std::string> names = testing::names_in(dir_ / "usb");
  // Exactly one name means the copy left no partial or temporary file beside it.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], StartsWith("tessalytack.manual-"));
}

TEST_F(DestinationCommands, OnlyAFolderDestinationOpens) {
  // Writes both entries straight into the state, so no picker, first copy or bucket connection is
  // involved. The folder goes first, which makes it views[0] and the bucket views[1] below.
  ASSERT_TRUE(destinations_->update(sink_, [&](backup::BackupFolderFile& file) {
    file.destinations.emplace_back(backup::new_folder_entry((dir_ / "usb").string()));
    file.destinations.emplace_back(records::BucketEntry{.id = "bucket0000000000000000000000000000",
                                                        .bucket = {.endpoint = "https://s3.example.com", .bucket = "b"},
                                                        .computer = "c"});
  }));
  const Json views = call("get_backup_folders").value;
  ASSERT_EQ(views.size(), 2u);
  // The shown path is made from the bucket name, a slash, a middle dot and the endpoint's host
  // without its scheme.
  EXPECT_EQ(views[1]["path"], "b/ \u00b7 s3.example.com");
  EXPECT_EQ(views[1]["sealed"], false);

  // The id is a listed one, yet a bucket has no folder to show, so the answer is not_found.
  const CallAnswer bucket = call("open_backup_folder", Json{{"id", views[1]["id"]}});
  ASSERT_FALSE(bucket.resolved);
  EXPECT_EQ(bucket.value["code"], "not_found");
  EXPECT_EQ(bucket.value["message"], "No such backup folder");
  EXPECT_FALSE(bucket.value.contains("detail"));
  ASSERT_TRUE(call("open_backup_folder", Json{{"id", views[0]["id"]}}).resolved);
  // One entry in total, so the refused bucket call never reached the shell.
  EXPECT_EQ(opener_->opened, std::vector<std::string>{(dir_ / "usb").string()});

  const CallAnswer removed = call("remove_backup_folder", Json{{"id", views[1]["id"]}});
  ASSERT_TRUE(removed.resolved) << removed.value.dump();
  EXPECT_EQ(removed.value.size(), 1u);
  // Removing a bucket takes it off the list but keeps a record of where it was: endpoint, bucket
  // name and an empty last part, joined by bars.
  EXPECT_EQ(destinations_->snapshot().removed_buckets.size(), 1u);
  EXPECT_EQ(destinations_->snapshot().removed_buckets[0].place, "https://s3.example.com|b|");
}

} // namespace
} // namespace tessalytack::commands
