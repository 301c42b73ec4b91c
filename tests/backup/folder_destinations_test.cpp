// Folder destinations on real folders: which folders may be added, what removing and adding
// again keeps, the copy into a folder with its sweep of stale temporary files, and a copy run's
// outcome recorded for each folder.
#include "backup/folder_destinations.hpp"
#include "commands/headless.hpp"
#include "support/captured_diag.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tessalytack::backup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each test gets its own temporary root with a library folder, a backup folder outside it and an
// empty "usb" folder to use as a destination. The tests change the list through the program's own
// functions and read the result back from state_ and sink_.
class FolderDestinations : public ::testing::Test {
protected:
  // This body runs after the member initializers, so state_ has already been loaded by the time
  // the library folder is created.
  FolderDestinations() {
    fs::create_directories(dir_ / "library");
    fs::create_directories(backups_);
    fs::create_directories(dir_ / "usb");
  }

  // On success the result is the new entry's id, which remove_backup_folder takes and which
  // entries carry in their id field.
  std::expected<std::string, error::CommandError> add(const fs::path& folder) {
    return add_backup_folder_entry(*state_, sink_, paths_, folder);
  }
  // std::get throws if a destination is of another kind, so this helper suits tests that put only
  // folders in the list.
  std::vector<records::FolderEntry> folders() {
    std::vector<records::FolderEntry> out;
    for (const Destination& each : state_->snapshot().destinations)
      out.push_back(std::get<records::FolderEntry>(each));
    return out;
  }

  // Members are built in the order they are declared: backups_ needs dir_, paths_ needs both, and
  // state_ needs paths_. Moving dir_ down would hand an unbuilt object to the others.
  testing::TempDir dir_;
  fs::path backups_ = dir_ / "elsewhere" / "backups";
  library_state::LibraryPaths paths_{dir_ / "library" / "tessalytack.db", backups_};
  std::shared_ptr<BackupFolderState> state_ = BackupFolderState::load(paths_.library_file);
  commands::RecordingSink sink_;
};

TEST_F(FolderDestinations, TheLibrarysOwnFoldersAndListedFoldersAreRefused) {
  fs::create_directories(dir_ / "library" / "inside");
  fs::create_directory_symlink(dir_ / "library", dir_ / "link-to-library");
  fs::create_directory_symlink(backups_, dir_ / "link-to-backups");
  // The cases are the library folder, a folder inside it, the backup folder, and a link to each of
  // the two. The links have unrelated names, so they are caught only if the real location is
  // compared and not the text of the path.
  for (const fs::path& own :
       {dir_ / "library", dir_ / "library" / "inside", backups_, dir_ / "link-to-library", dir_ / "link-to-backups"}) {
    SCOPED_TRACE(own);
    const auto refused = add(own);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, error::ErrorDetail::backup_folder_in_library);
    EXPECT_EQ(refused.error().message, "The folder is the library's own");
  }
  // A sibling whose name only begins with the library folder's is another folder.
  fs::create_directories(dir_ / "library-copies");
  // "library-copies" starts with the text "library", so a plain prefix test on strings would
  // refuse it. The comparison has to go by whole path components.
  ASSERT_TRUE(add(dir_ / "library-copies"));

  fs::create_directory_symlink(dir_ / "library-copies", dir_ / "link-to-copies");
  // Both spellings lead to the folder just added, one by a trailing slash and one through a link.
  // Compared as text, either would enter the list as a second entry for the same place.
  for (const fs::path& listed : {fs::path((dir_ / "library-copies").string() + "/"), dir_ / "link-to-copies"}) {
    SCOPED_TRACE(listed);
    const auto refused = add(listed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail, error::ErrorDetail::backup_folder_taken);
    EXPECT_EQ(refused.error().message, "The folder is in the list already");
  }
  EXPECT_EQ(folders().size(), 1u);
  // Each saved change was announced once; the refusals sent nothing.
  EXPECT_EQ(sink_.events().size(), 1u);
}

TEST_F(FolderDestinations, RemovingAndAddingAgainBringsBackTheWrittenCopies) {
  const std::string id = *add(dir_ / "usb");
  // No copy is run here, so the written name is put into the entry by hand. Index 0 is the "usb"
  // entry, the only one in the list.
  ASSERT_TRUE(state_->update(sink_, [&](BackupFolderFile& file) {
    std::get<records::FolderEntry>(file.destinations[0]).written = {"tessalytack.auto-20260101-000000.db"};
  }));
  // Removal takes the entry out of destinations but keeps a record in removed, which is what a
  // later add draws on.
  ASSERT_TRUE(remove_backup_folder(*state_, sink_, id));
  EXPECT_TRUE(folders().empty());
  ASSERT_EQ(state_->snapshot().removed.size(), 1u);
  // Removing the same id again changes nothing, and still announces the list.
  const std::size_t events = sink_.events().size();
  ASSERT_TRUE(remove_backup_folder(*state_, sink_, id));
  EXPECT_EQ(sink_.events().size(), events + 1);

  // The folder comes back with a trailing slash, so finding its old record must not depend on how
  // the path was typed the first time.
  ASSERT_TRUE(add(fs::path((dir_ / "usb").string() + "/")));
  ASSERT_EQ(folders().size(), 1u);
  EXPECT_THAT(folders()[0].written, ElementsAre("tessalytack.auto-20260101-000000.db"));
  // The record leaves removed once it is used, so a folder is not both listed and remembered as
  // removed.
  EXPECT_TRUE(state_->snapshot().removed.empty());
}

TEST_F(FolderDestinations, TheTwentyFirstRemovalDropsTheOldestRecord) {
  // Each round adds a folder and removes it at once, so destinations stays empty between rounds
  // while removed grows by one, from f0 up to f20.
  for (int i = 0; i < 21; ++i) {
    const fs::path folder = dir_ / ("f" + std::to_string(i));
    fs::create_directories(folder);
    ASSERT_TRUE(remove_backup_folder(*state_, sink_, *add(folder)));
  }
  const auto removed = state_->snapshot().removed;
  ASSERT_EQ(removed.size(), 20u);
  // The newest removal stands first. Of 21 records the limit of 20 drops f0, which leaves f20 at
  // the front and f1 at the back.
  EXPECT_EQ(removed.front().folder, (dir_ / "f20").string());
  EXPECT_EQ(removed.back().folder, (dir_ / "f1").string());
}

TEST_F(FolderDestinations, TheCopySweepsOnlyThisProgramsTemporaryFilesOlderThanAnHour) {
  const fs::path copy = backups_ / "tessalytack.auto-20260102-030405.db";
  testing::write_file(copy, "library bytes");
  // One reading of the clock serves both the file ages and the copy. With a second reading, a slow
  // run could push the 3599-second file past the hour.
  const auto now = std::chrono::file_clock::now();
  const auto stale = [&](const char* name, std::chrono::seconds age) {
    testing::write_file(dir_ / "usb" / name, "part");
    // The time is set after the write, because writing would set it to the present again.
    fs::last_write_time(dir_ / "usb" / name, now - age);
  };
  // The first file is one second past the hour and goes, the second is one second short of it and
  // stays. The third is two hours old but does not begin with "tessalytack", so its age does not
  // matter.
  stale("tessalytack.auto-20260101-000000.db.0123.part", std::chrono::seconds(3601));
  stale("tessalytack.auto-20260101-000001.db.4567.part", std::chrono::seconds(3599));
  stale("other.auto-20260101-000000.db.89ab.part", std::chrono::seconds(7200));
  // File times use the file clock, while the copy is given system time, hence the conversion of
  // the same instant.
  const auto written = copy_to_folder(dir_ / "usb", copy, {}, std::chrono::file_clock::to_sys(now));
  ASSERT_TRUE(written) << written.error();
  // The result is the bare file name, without the folder, which is why it is joined to the folder
  // again below.
  EXPECT_EQ(*written, "tessalytack.auto-20260102-030405.db");
  // The exact list also shows that the copy leaves no temporary file of its own behind.
  EXPECT_THAT(testing::names_in(dir_ / "usb"), UnorderedElementsAre("tessalytack.auto-20260102-030405.db",
                                                                    "tessalytack.auto-20260101-000001.db.4567.part",
                                                                    "other.auto-20260101-000000.db.89ab.part"));
  EXPECT_EQ(testing::read_file(dir_ / "usb" / *written), "library bytes");
}

TEST_F(FolderDestinations, ARunRecordsEachFoldersOutcome) {
  fs::create_directories(dir_ / "second");
  const std::string usb = *add(dir_ / "usb");
  const std::string second = *add(dir_ / "second");
  // This folder is never created. Adding it still works, and only the copy run finds that it is
  // absent.
  const std::string missing = *add(dir_ / "not-there");
  // The written copies that are gone by hand are forgotten after the next copy.
  ASSERT_TRUE(state_->update(sink_, [](BackupFolderFile& file) {
    std::get<records::FolderEntry>(file.destinations[0]).written = {"tessalytack.auto-20250101-000000.db"};
  }));
  const fs::path copy = backups_ / "tessalytack.auto-20260102-030405.db";
  testing::write_file(copy, "library bytes");
  // The capture has to stand before the run starts, or the failure line would go to standard error
  // and not be collected.
  testing::CapturedDiag diag;
  const SystemClock clock;
  // What happened is read from the entries in the state afterwards. One folder that cannot be
  // reached must not keep the others from getting their copy.
  copy_to_destinations(CopyRun{.state = state_, .events = &sink_, .clock = &clock}, copy);
  for (const records::FolderEntry& entry : folders()) {
    SCOPED_TRACE(entry.folder);
    if (entry.id == missing) {
      EXPECT_TRUE(entry.failed);
      // A folder that never received a copy has no last copy time, even though the run tried it.
      EXPECT_FALSE(entry.last_copy);
      continue;
    }
    EXPECT_FALSE(entry.failed);
    EXPECT_TRUE(entry.last_copy);
    EXPECT_THAT(entry.written, ElementsAre("tessalytack.auto-20260102-030405.db"));
    EXPECT_EQ(testing::read_file(fs::path(entry.folder) / "tessalytack.auto-20260102-030405.db"), "library bytes");
  }
  // The exact match also means that the two folders that worked write no line.
  EXPECT_THAT(diag.lines(), ElementsAre("Copying the backup to a chosen folder failed: the folder is not there"));
  (void)usb;
  (void)second;
}

} // namespace
} // namespace tessalytack::backup
