// Writing a chosen file whole or not at all, on real folders: a missing one, and a small tmpfs
// that is full or mounted read-only, each in a private mount namespace of a child process.
#include "transfer/write_text_file.hpp"

#include "base/try.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;

using testing::names_in;

TEST(WriteTextFile, ReplacesTheTargetOnlyWithTheCompleteText) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "list.csv";
  std::ofstream(target) << "old";
  ASSERT_TRUE(write_text_file(target, "new text"));
  EXPECT_EQ(testing::read_file(target), "new text");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"list.csv"});

  const auto missing = write_text_file(dir.path() / "nowhere" / "list.csv", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(export_problem(missing.error()), ExportProblem::other);
  EXPECT_EQ(missing.error().describe(), "No such file or directory (os error 2)");

  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir.path() / "taken");
  const auto taken = write_text_file(dir.path() / "taken", "x");
  ASSERT_FALSE(taken);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"list.csv", "taken"}));
}

TEST(PendingFile, AppearsOnlyWhenFinishedAndLeavesNothingWhenDropped) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "library.json";
  std::ofstream(target) << "old";
  {
    auto dropped = MUST(PendingFile::create(target));
    ASSERT_TRUE(dropped.write("half of a "));
  }
  EXPECT_EQ(testing::read_file(target), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"library.json"});

  auto file = MUST(PendingFile::create(target));
  ASSERT_TRUE(file.write("one, "));
  ASSERT_TRUE(file.write(""));
  ASSERT_TRUE(file.write("two"));
  EXPECT_EQ(testing::read_file(target), "old");
  ASSERT_TRUE(file.finish());
  EXPECT_EQ(testing::read_file(target), "one, two");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"library.json"});
  EXPECT_FALSE(file.write("more"));
}

// Runs `check` in a child with its own mount namespace and a 64 KiB tmpfs at `folder`; its exit
// status is the check's. Skips where the namespace or the mount is not allowed.
int in_small_tmpfs(const fs::path& folder, bool read_only, int (*check)(const fs::path&)) {
  const pid_t child = fork();
  if (child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    std::ofstream(folder / "kept.csv") << "old";
    if (read_only && mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      _exit(77);
    _exit(check(folder));
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// 0 when the write failed with `expected`, the old file is intact and nothing else is left.
template <ExportProblem expected> int refused_cleanly(const fs::path& folder) {
  const auto written = write_text_file(folder / "kept.csv", std::string(200'000, 'x'));
  if (written || export_problem(written.error()) != expected)
    return 1;
  if (testing::read_file(folder / "kept.csv") != "old")
    return 2;
  return names_in(folder) == std::vector<std::string>{"kept.csv"} ? 0 : 3;
}

TEST(WriteTextFile, AFullOrReadOnlyDiskLeavesNoPartialFile) {
  const struct {
    const char* what;
    bool read_only;
    int (*check)(const fs::path&);
  } cases[] = {
      {"full", false, refused_cleanly<ExportProblem::disk_full>},
      {"read-only", true, refused_cleanly<ExportProblem::no_permission>},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const int status = in_small_tmpfs(dir.path(), c.read_only, c.check);
    if (status == 77)
      GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(status, 0) << c.what;
  }
}

} // namespace
} // namespace tessalytack::transfer
