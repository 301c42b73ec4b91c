// Test fixtures that keep a test off the real desktop: a temporary folder that the
// process environment (HOME, XDG_*, TESSALYTACK_DATA_DIR, TESSALYTACK_PIPE) points into.
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::testing {

// A fresh folder under the system temp folder, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
  std::filesystem::path path_;
};

// Sets environment variables for its lifetime and restores the old values after.
class ScopedEnv {
public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Sets everything this object set or unset once more, as it last did: another object may have
  // set the same names since (two programs' environments in one test).
  void apply_again();

private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
  std::map<std::string, std::optional<std::string>> given_;
};

// A temp folder with HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR,
// TESSALYTACK_DATA_DIR and TESSALYTACK_PIPE pointing inside it.
class ScopedXdgEnv {
public:
  ScopedXdgEnv();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data_home() const { return root() / "home/.local/share"; }
  std::filesystem::path config_home() const { return root() / "home/.config"; }
  std::filesystem::path runtime_dir() const { return root() / "runtime"; }
  std::filesystem::path data_dir() const { return root() / "data"; }
  // The pipe is a plain name; the socket lies in the program's private folder of the runtime folder.
  static constexpr const char* kPipeName = "test";
  std::filesystem::path pipe() const { return runtime_dir() / "tessalytack" / (std::string(kPipeName) + ".sock"); }
  ScopedEnv& env() { return env_; }

private:
  TempDir dir_;
  ScopedEnv env_;
};

// GoogleTest fixture form of ScopedXdgEnv.
class TempEnvTest : public ::testing::Test {
protected:
  ScopedXdgEnv xdg_;
};

// The folder of committed test data (tests/fixtures), from TT_FIXTURES.
std::filesystem::path fixtures_dir();

// Reads a whole file; fails the test (and gives "") when it cannot.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view text);

// The names of the folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Limits the size of the files this process writes for its lifetime, so that a write fails part
// way (EFBIG) as on a full disk, even for root; SIGXFSZ is ignored meanwhile.
class ScopedFileSizeLimit {
public:
  explicit ScopedFileSizeLimit(std::uint64_t bytes);
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
  std::uint64_t saved_ = 0;
  void (*saved_handler_)(int) = nullptr;
};

} // namespace tessalytack::testing
