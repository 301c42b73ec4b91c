// Whole files on a real temporary folder: reading with and without a limit, replacing under a
// random or a named temporary name, the mode, and what a failure leaves behind.
#include "base/files.hpp"

#include "base/try.hpp"
#include "support/file_modes.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace tessalytack::files {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::names_in;
using tessalytack::testing::TempDir;

// The mask 07777 keeps the permission, set-id and sticky bits and drops the file type that st_mode
// also holds. If stat fails, the test is marked as failed and the zeroed struct yields 0.
unsigned permission_bits(const fs::path& path) {
  struct stat facts {};
  EXPECT_EQ(::stat(path.c_str(), &facts), 0);
  return facts.st_mode & 07777;
}

TEST(ReadFile, WholeOrUpToTheLimitAndFailuresCarryThePath) {
  TempDir dir;
  // With "end" added the file holds 100,003 bytes, and the different last letters show that the
  // tail was read too.
  const std::string large(100'000, 'x');
  testing::write_file(dir / "large", large + "end");
  testing::write_file(dir / "empty", "");
  EXPECT_EQ(MUST(read(dir / "large")), large + "end");
  // A limit below the size cuts the text short without an error, and one above it, such as
  // 200,000, changes nothing.
  EXPECT_EQ(MUST(read(dir / "large", 10)), std::string(10, 'x'));
  EXPECT_EQ(MUST(read(dir / "large", 200'000)), large + "end");
  EXPECT_EQ(MUST(read(dir / "empty")), "");
  // Files whose size the system does not know ahead are read to their end.
  EXPECT_FALSE(MUST(read("/proc/self/status")).empty());

  const auto missing = read(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().path, dir / "missing");
  // A missing file gives no value and an empty file gives an empty string, so a caller can tell
  // the two apart.
  EXPECT_EQ(MUST(read_if_exists(dir / "missing")), std::nullopt);
  EXPECT_EQ(MUST(read_if_exists(dir / "empty")), std::optional<std::string>(""));

  // Only absence is turned into "no value". Any folder in the file's place is still reported as an
  // error, with its path.
  const auto folder = read_if_exists(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
  EXPECT_EQ(folder.error().path, dir.path());
}

TEST(ReplaceFile, LeavesOnlyTheTargetWithTheModeAsked) {
  TempDir dir;
  const fs::path target = dir / "entry.desktop";
  ASSERT_TRUE(replace(target, "first"));
  EXPECT_EQ(testing::read_file(target), "first");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entry.desktop"});

  // The old file is first opened up to 0644, so the owner-only mode checked below must come from
  // the request and not from the file being replaced.
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  ASSERT_TRUE(replace(target, "second", {.mode = kOwnerOnly}));
  EXPECT_EQ(testing::read_file(target), "second");
  EXPECT_EQ(permission_bits(target), kOwnerOnly);
  // An exact mode holds whatever the umask takes away.
  const mode_t saved = ::umask(077);
  // Under the umask 077 a file created with 0755 would end up as 0700, so the full 0755 shows that
  // the mode is set apart from creation.
  ASSERT_TRUE(replace(target, "third", {.mode = 0755}));
  ::umask(saved);
  EXPECT_EQ(permission_bits(target), 0755u);

  // A stale file under the named temporary name is cleared first.
  testing::write_file(dir / "entry.partial", "stale");
  ASSERT_TRUE(replace(target, "fourth", {.temporary = dir / "entry.partial"}));
  EXPECT_EQ(testing::read_file(target), "fourth");
  // The named temporary file became the target, so its own name is gone from the folder.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"entry.desktop"});

  // Neither "a" nor "b" exists. By default that is an error, and MissingFolders::create makes both
  // levels.
  const fs::path deep = dir / "a" / "b" / "c.json";
  const auto refused = replace(deep, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(replace(deep, "x", {.folders = MissingFolders::create}));
  EXPECT_EQ(testing::read_file(deep), "x");
}

TEST(ReplaceFile, AStreamedReplacementAppearsOnlyWhenFinished) {
  TempDir dir;
  const fs::path target = dir / "library.json";
  testing::write_file(target, "old");
  {
    // This replacement leaves the block without finish(), so its half-written text must vanish and
    // the target must keep its old content.
    auto dropped = MUST(Replacement::create(target));
    ASSERT_TRUE(dropped.write("half"));
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"library.json"});
  auto file = MUST(Replacement::create(target));
  ASSERT_TRUE(file.write("one, "));
  ASSERT_TRUE(file.write("two"));
  // Both writes have gone to the temporary file so far. A reader of the target sees the old text
  // until finish() puts the new file in its place.
  EXPECT_EQ(testing::read_file(target), "old");
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(testing::read_file(target), "one, two");
  // Once finished, the replacement takes no more text, so nothing can be added to a file already
  // in place.
  EXPECT_FALSE(file.write("more"));
}

TEST(ReplaceFile, AFailedWriteKeepsTheOldFileAndTheTemporaryAsAsked) {
  TempDir dir;
  const fs::path target = dir / "sync.json";
  testing::write_file(target, "old");
  const struct {
    const char* what;
    AfterFailure after_failure;
    // The names expected in the folder after the failed write, in the order names_in gives them.
    std::vector<std::string> left;
  } cases[] = {
      {"removed", AfterFailure::remove_temporary, {"sync.json"}},
      {"kept", AfterFailure::keep_temporary, {"sync.json", "sync.json.tmp"}},
  };
  for (const auto& c : cases) {
    // The write fails part way, as on a full disk.
    const auto written = [&] {
      // The limit lives only inside this lambda, so it is lifted before the checks run. Of the
      // 65,536 bytes only the first 4096 fit, and the write then fails with file_too_large.
      const testing::ScopedFileSizeLimit limit(4096);
      return replace(target, std::string(65536, 'x'),
                     {.temporary = dir / "sync.json.tmp", .after_failure = c.after_failure});
    }();
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().code, std::errc::file_too_large) << c.what;
    // The error names the file being written, which is the temporary one. When the rename fails,
    // further down, it names the target.
    EXPECT_EQ(written.error().path, dir / "sync.json.tmp") << c.what;
    EXPECT_EQ(testing::read_file(target), "old") << c.what;
    EXPECT_EQ(names_in(dir.path()), c.left) << c.what;
  }

  // A folder in the target's place: the rename fails, at the target.
  fs::create_directories(dir / "taken" / "inside");
  const auto taken = replace(dir / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().path, dir / "taken");
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
}

TEST(PrivateFiles, FoldersAndFilesForTheOwnerOnly) {
  TempDir dir;
  const fs::path folder = dir / "one" / "two";
  // These functions return an error code, so a false result means success.
  EXPECT_FALSE(create_private_folders(folder));
  // The outer folder was created on the way and is private as well, not just the last one.
  EXPECT_EQ(permission_bits(dir / "one"), 0700u);
  EXPECT_EQ(permission_bits(folder), 0700u);
  EXPECT_FALSE(create_private_file(folder / "library.db"));
  EXPECT_EQ(permission_bits(folder / "library.db"), 0600u);
  // Creation is exclusive: a file that already exists is refused and not taken over.
  EXPECT_EQ(create_private_file(folder / "library.db"), std::errc::file_exists);
  EXPECT_EQ(create_private_folders(folder / "library.db"), std::errc::not_a_directory);

  testing::write_file(folder / "open.db", "");
  // The mode is widened first, so that keep_file_private has something to take away.
  ASSERT_EQ(::chmod((folder / "open.db").c_str(), 0644), 0);
  keep_file_private(folder / "open.db");
  EXPECT_EQ(permission_bits(folder / "open.db"), 0600u);

  // A written file is the owner's, also where a readable one stood, and a link in its place is
  // not followed.
  const testing::ScopedUmask umask(022);
  ASSERT_TRUE(write_private_file(folder / "page.html", "first"));
  // The umask 022 alone would leave a new file readable to others, so 0600 has to come from the
  // function.
  EXPECT_EQ(permission_bits(folder / "page.html"), 0600u);
  // A file that was already there keeps its mode when it is opened for writing, so the second
  // write must tighten it itself.
  ASSERT_EQ(::chmod((folder / "page.html").c_str(), 0644), 0);
  ASSERT_TRUE(write_private_file(folder / "page.html", "second"));
  EXPECT_EQ(testing::read_file(folder / "page.html"), "second");
  EXPECT_EQ(permission_bits(folder / "page.html"), 0600u);
  fs::create_symlink(folder / "open.db", folder / "link.html");
  // This is the error the system gives when a file is opened without following links and the name
  // turns out to be a link.
  EXPECT_EQ(write_private_file(folder / "link.html", "x").error().code, std::errc::too_many_symbolic_link_levels);
  // The file behind the link is still empty, so the refusal came before anything was written.
  EXPECT_EQ(testing::read_file(folder / "open.db"), "");
}

} // namespace
} // namespace tessalytack::files
