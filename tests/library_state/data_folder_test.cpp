// The data folder at start on real files: what a kill during a copy or a restore left in the
// backups folder goes when it is older than the start and ours by name, and the program's folders
// are closed to other users.
#include "library_state/data_folder.hpp"

#include "support/file_modes.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessalytack::testing::mode_bits;
using tessalytack::testing::names_in;
using tessalytack::testing::TempDir;
using tessalytack::testing::write_file;

// Sets the entry's own modification time (a link's, not its target's).
void modified(const fs::path& path, std::chrono::system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const timespec time{.tv_sec = seconds.count(),
                      .tv_nsec = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count()};
  const timespec times[2] = {time, time};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(CopyLeftovers, OnlyOursByNameAndOlderThanTheStartGo) {
  TempDir dir;
  const LibraryPaths paths = LibraryPaths::for_library_file(dir / "data" / "tessalytack.db");
  const fs::path backups = paths.backups_folder;
  const auto started = std::chrono::system_clock::now();
  const auto before = started - 1h;

  const std::vector<std::string> gone = {
      "tessalytack.auto-20261201-000000.db.partial",
      "tessalytack.auto-20261201-000000.db.partial-journal",
      "tessalytack.before-v15.db.partial",
      "tessalytack.before-restore-20261201-000000123Z.db.partial-wal",
  };
  const std::vector<std::string> kept = {
      "tessalytack.auto-20261130-000000.db",              // a finished copy
      "notes.db.partial",                                 // not a name of ours
      "tessalytack.auto-20261201-000000.db.partial.keep", // nor this
      "tessalytack.auto-20261202-000000.db.partial",      // a copy of this run
  };
  fs::create_directories(backups / "restoring" / "backups");
  for (const std::string& name : gone)
    write_file(backups / name, "part of a copy");
  for (const std::string& name : kept)
    write_file(backups / name, "not a leftover");
  // A link under a leftover's name goes nowhere near what it points to, nor does a folder.
  write_file(dir / "elsewhere.db.partial", "the person's");
  fs::create_symlink(dir / "elsewhere.db.partial", backups / "tessalytack.link.db.partial");
  fs::create_directory(backups / "tessalytack.folder.db.partial");
  // A restore killed half-way leaves its staging folder, with a staged copy and its own copies.
  write_file(backups / "restoring" / "tessalytack.db", "staged");
  write_file(backups / "restoring" / "backups" / "tessalytack.before-v15.db.partial", "staged part");
  for (const std::string& name : gone)
    modified(backups / name, before);
  for (const std::string& name : kept)
    modified(backups / name, before);
  modified(backups / "tessalytack.auto-20261202-000000.db.partial", started + 1s);
  modified(backups / "tessalytack.link.db.partial", before);
  modified(backups / "tessalytack.folder.db.partial", before);
  modified(backups / "restoring", before);

  EXPECT_EQ(clear_copy_leftovers(paths, started), gone.size() + 1);
  EXPECT_EQ(names_in(backups),
            (std::vector<std::string>{"notes.db.partial", "tessalytack.auto-20261130-000000.db",
                                      "tessalytack.auto-20261201-000000.db.partial.keep",
                                      "tessalytack.auto-20261202-000000.db.partial", "tessalytack.folder.db.partial",
                                      "tessalytack.link.db.partial"}));
  EXPECT_EQ(tessalytack::testing::read_file(dir / "elsewhere.db.partial"), "the person's");

  // A staging folder of this run's restore stays; a missing backups folder is no failure.
  fs::create_directory(backups / "restoring");
  EXPECT_EQ(clear_copy_leftovers(paths, started - 1min), 0u);
  EXPECT_TRUE(fs::is_directory(backups / "restoring"));
  EXPECT_EQ(clear_copy_leftovers(LibraryPaths::for_library_file(dir / "nowhere" / "tessalytack.db"), started), 0u);
}

TEST(DataFolders, TheProgramsFoldersBecomeTheOwnersAloneAndNothingElseChanges) {
  TempDir dir;
  const fs::path data = dir / "data";
  const LibraryPaths paths = LibraryPaths::for_library_file(data / "tessalytack.db");
  for (const char* folder : {"backups", "thumbs", "offline/12", "music"})
    fs::create_directories(data / folder);
  for (const char* folder : {"", "backups", "thumbs", "offline", "offline/12", "music"})
    fs::permissions(data / folder, fs::perms(0755));
  fs::permissions(data / "offline", fs::perms(0711));
  write_file(data / "tessalytack.db", "");
  fs::permissions(data / "tessalytack.db", fs::perms(0640));

  keep_data_folders_private(paths);
  const struct {
    const char* path;
    unsigned mode;
  } cases[] = {
      {"", 0700},
      {"backups", 0700},
      {"thumbs", 0700},
      {"offline", 0700},
      // Closed off by the folder above; the rest is not the program's to change.
      {"offline/12", 0755},
      {"music", 0755},
      {"tessalytack.db", 0640},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mode_bits(data / c.path), c.mode) << c.path;

  // A link in a folder's place is left, and so is the folder it points to.
  TempDir other;
  fs::create_directories(other / "data");
  fs::create_directory(other / "shared");
  fs::permissions(other / "shared", fs::perms(0755));
  fs::create_directory_symlink(other / "shared", other / "data" / "thumbs");
  keep_data_folders_private(LibraryPaths::for_library_file(other / "data" / "tessalytack.db"));
  EXPECT_EQ(mode_bits(other / "shared"), 0755u);
  // A library file with no folder changes nothing.
  keep_data_folders_private(LibraryPaths::for_library_file("tessalytack.db"));
}

} // namespace
} // namespace tessalytack::library_state
