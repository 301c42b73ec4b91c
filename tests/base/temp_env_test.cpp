/*
 * Two scoped helpers for tests are checked here: one points the environment into a temporary root
 * and later restores it, the other deletes its folder even when part of it is read-only. Both
 * tests use an inner block to end the helper's life. The path is copied out beforehand, so the
 * disk can be examined once the helper is gone.
 */
#include "support/temp_env.hpp"

#include <cstdlib>

using tessalytack::testing::ScopedXdgEnv;
using tessalytack::testing::TempDir;

TEST(TempEnv, PointsEveryVariableInsideAndRestoresThem) {
  ::setenv("TESSALYTACK_DATA_DIR", "/before", 1);
  std::filesystem::path root;
  {
    ScopedXdgEnv env;
    root = env.root();
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TESSALYTACK_DATA_DIR"}) {
      const char* value = std::getenv(name);
      ASSERT_NE(value, nullptr) << name;
      EXPECT_TRUE(std::string_view(value).starts_with(root.string())) << name;
    }
    // The pipe is a name, and the socket it names lies in the runtime folder.
    EXPECT_STREQ(std::getenv("TESSALYTACK_PIPE"), ScopedXdgEnv::kPipeName);
    EXPECT_TRUE(env.pipe().string().starts_with(env.runtime_dir().string()));
    EXPECT_TRUE(std::filesystem::is_directory(env.data_dir()));
  }
  // The variable had a value before the block, so it must get that value back and not merely be
  // unset.
  EXPECT_STREQ(std::getenv("TESSALYTACK_DATA_DIR"), "/before");
  EXPECT_FALSE(std::filesystem::exists(root));
  ::unsetenv("TESSALYTACK_DATA_DIR");
}

TEST(TempEnv, RemovesReadOnlyFolders) {
  std::filesystem::path kept;
  {
    TempDir dir;
    kept = dir.path();
    std::filesystem::create_directories(dir / "locked/inner");
    tessalytack::testing::write_file(dir / "locked/inner/file", "x");
    // Without write permission on "locked", an ordinary user cannot delete "inner" from it, so the
    // cleanup has to restore the permission first.
    std::filesystem::permissions(dir / "locked",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}
