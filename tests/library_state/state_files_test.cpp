/*
 * Exercises reading, replacing, removing and setting aside small state files on a real file
 * system. Callers pass the final path, and the temporary and set-aside names are derived from it
 * in the same folder. A write goes to the temporary name and is then renamed over the target, so a
 * write that fails part way leaves the old contents readable. Failures carry an error code and the
 * path of the step that failed, which is not always the path asked for.
 */
#include "library_state/state_files.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tessalytack::library_state {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::read_file;
using tessalytack::testing::TempDir;
using tessalytack::testing::write_file;
using ::testing::MatchesRegex;

mode_t permission_bits(const fs::path& path) {
  struct stat metadata {};
  EXPECT_EQ(::stat(path.c_str(), &metadata), 0);
  // Drops the file type bits and keeps the permission bits. The zeroed struct makes a failed stat
  // give 0, which does not match 0600.
  return metadata.st_mode & 07777;
}

TEST(StateFileNames, ReplaceTheLastExtension) {
  struct Case {
    const char* path;
    const char* temporary;
    const char* set_aside;
  };
  // An extension is replaced and a missing one is added: /d/sync-key.json and /d/state both end in
  // .json.tmp or .json.damaged.
  const Case cases[] = {
      {"/d/sync-key.json", "/d/sync-key.json.tmp", "/d/sync-key.json.damaged"},
      {"/d/state", "/d/state.json.tmp", "/d/state.json.damaged"},
      {"backup-folder.json", "backup-folder.json.tmp", "backup-folder.json.damaged"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temporary_path(c.path), fs::path(c.temporary));
    EXPECT_EQ(set_aside_path(c.path), fs::path(c.set_aside));
  }
}

TEST(ReadFileIfExists, MissingIsNothingAndAFolderFails) {
  TempDir dir;
  const auto missing = read_file_if_exists(dir / "sync-key.json");
  ASSERT_TRUE(missing.has_value());
  // A missing file is a success holding nothing, so callers can tell it from a file that cannot be
  // read.
  EXPECT_EQ(*missing, std::nullopt);
  write_file(dir / "sync.json", "{\"a\":1}");
  const auto present = read_file_if_exists(dir / "sync.json");
  ASSERT_TRUE(present.has_value());
  EXPECT_EQ(*present, "{\"a\":1}");
  fs::create_directories(dir / "sync-device.json");
  const auto folder = read_file_if_exists(dir / "sync-device.json");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
  EXPECT_EQ(folder.error().describe(), "Is a directory (os error 21)");
  EXPECT_EQ(folder.error().path, dir / "sync-device.json");
  // describe() leaves the path out; diagnostic() puts it in front.
  EXPECT_EQ(folder.error().diagnostic(), (dir / "sync-device.json").string() + ": Is a directory (os error 21)");
}

TEST(WriteFileAtomically, ReplacesThroughTheTemporaryNameWithOwnerOnlyAccess) {
  TempDir dir;
  // Neither folder exists yet, so the write has to create both.
  const fs::path file = dir / "new" / "folders" / "sync-key.json";
  ASSERT_TRUE(write_file_atomically(file, "first").has_value());
  EXPECT_EQ(read_file(file), "first");
  EXPECT_EQ(permission_bits(file), 0600u);

  // An older file open to everyone, and a temporary file left by an interrupted write.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Longer than "second", so writing over it without emptying it first would leave a tail behind.
  write_file(temporary_path(file), "stale half-written");
  ASSERT_TRUE(write_file_atomically(file, "second").has_value());
  EXPECT_EQ(read_file(file), "second");
  // The mode comes from the newly written file; the 0644 of the replaced one is not carried over.
  EXPECT_EQ(permission_bits(file), 0600u);
  EXPECT_FALSE(fs::exists(temporary_path(file)));
}

TEST(WriteFileAtomically, FolderInTheWayIsAnIoFailure) {
  TempDir dir;
  const fs::path file = dir / "sync-key.json";
  // A folder that is not empty cannot be replaced by renaming a file onto it.
  fs::create_directories(file / "inside");
  const auto written = write_file_atomically(file, "bytes");
  ASSERT_FALSE(written.has_value());
  EXPECT_THAT(written.error().describe(), MatchesRegex(".* \\(os error [0-9]+\\)"));
  EXPECT_EQ(written.error().path, file);
  EXPECT_TRUE(fs::is_directory(file));

  write_file(dir / "plain", "a file where a folder should be");
  const auto under_a_file = write_file_atomically(dir / "plain" / "sync.json", "bytes");
  ASSERT_FALSE(under_a_file.has_value());
  // Names the plain file that blocks the way, not the target beneath it.
  EXPECT_EQ(under_a_file.error().path, dir / "plain");
}

TEST(WriteFileAtomically, FailedWriteLeavesTheOldFileAndATemporaryOne) {
  TempDir dir;
  const fs::path file = dir / "sync.json";
  write_file(file, "old");
  // A file-size limit makes the write fail part way, as a full disk would, even for root.
  const auto written = [&] {
    // Lives only inside the lambda, so the later write of "new" is not limited. Of the 65536 bytes
    // at most 4096 fit.
    const tessalytack::testing::ScopedFileSizeLimit limit(4096);
    return write_file_atomically(file, std::string(65536, 'x'));
  }();

  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, std::errc::file_too_large);
  // The failure came before the rename, so the error names the temporary file.
  EXPECT_EQ(written.error().path, temporary_path(file));
  EXPECT_EQ(read_file(file), "old");
  EXPECT_TRUE(fs::exists(temporary_path(file)));
  // The next write clears the leftover.
  ASSERT_TRUE(write_file_atomically(file, "new").has_value());
  EXPECT_EQ(read_file(file), "new");
  EXPECT_FALSE(fs::exists(temporary_path(file)));
}

TEST(RemoveFileIfExists, MissingIsSuccess) {
  TempDir dir;
  EXPECT_TRUE(remove_file_if_exists(dir / "backup-bucket-keys.json").has_value());
  write_file(dir / "backup-bucket-keys.json", "{}");
  EXPECT_TRUE(remove_file_if_exists(dir / "backup-bucket-keys.json").has_value());
  EXPECT_FALSE(fs::exists(dir / "backup-bucket-keys.json"));
  fs::create_directories(dir / "folder.json" / "inside");
  const auto folder = remove_file_if_exists(dir / "folder.json");
  ASSERT_FALSE(folder.has_value());
  // A folder that still has contents is reported as a failure and not taken for a missing file.
  EXPECT_EQ(folder.error().path, dir / "folder.json");
}

TEST(SetAside, RenamesOverAnOlderOneAndIsFoundAfterwards) {
  TempDir dir;
  const fs::path key = dir / "sync-key.json";
  const fs::path device = dir / "sync-device.json";
  // Already taken, to show that the newer damaged file replaces the older one.
  write_file(set_aside_path(key), "older damaged");
  write_file(key, "not json");
  set_aside_state_file(key);
  set_aside_state_file(device); // nothing there: ignored
  EXPECT_FALSE(fs::exists(key));
  EXPECT_EQ(read_file(set_aside_path(key)), "not json");

  // The device file comes first but has nothing set aside, so it is passed over. Once the list has
  // run out, next() goes on returning nothing.
  SetAsideFiles found = find_set_aside_files({device, key});
  EXPECT_EQ(found.next(), set_aside_path(key));
  EXPECT_EQ(found.next(), std::nullopt);
  EXPECT_EQ(found.next(), std::nullopt);
}

} // namespace
} // namespace tessalytack::library_state
