/*
 * Gives tests a throwaway folder, environment variables that return to their old values, small
 * file helpers and a lowered file size limit. ScopedXdgEnv makes its folders inside its TempDir,
 * then points the variables at them through its ScopedEnv; members are destroyed in reverse, so
 * the variables are restored before the folder goes. Environment, limit and signal handler belong
 * to the whole process, so objects changing the same one must nest.
 */
#include "support/temp_env.hpp"

#include "outside_addresses.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

namespace tessalytack::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "tessalytack-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The filesystem calls take an error code because an exception leaving a destructor would end
  // the program.
  std::error_code ignored;
  // A test may have made parts read-only; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The mode changes before the iterator steps into the folder. Symlinks are left out because a
    // change of mode would follow them, perhaps out of the temp folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

// Only the first value is kept: after set("A", "1") and set("A", "2") the destructor restores what
// A held before both. It must run before the variable changes; nullopt records that it was unset.
void ScopedEnv::remember(const std::string& name) {
  if (saved_.contains(name))
    return;
  const char* old = std::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  given_[name] = value;
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  given_[name] = std::nullopt;
  ::unsetenv(name.c_str());
}

// Reads given_ and leaves saved_ alone, so the destructor still restores the values from before
// this object's first change.
void ScopedEnv::apply_again() {
  for (const auto& [name, value] : given_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

ScopedXdgEnv::ScopedXdgEnv() {
  for (const auto& folder : {home(), data_home(), config_home(), runtime_dir(), data_dir()})
    fs::create_directories(folder);
  // The XDG rules want this folder open to its owner only; replace sets exactly that whatever the
  // umask gave.
  fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  env_.set("HOME", home().string());
  env_.set("XDG_DATA_HOME", data_home().string());
  env_.set("XDG_CONFIG_HOME", config_home().string());
  env_.set("XDG_RUNTIME_DIR", runtime_dir().string());
  env_.set("TESSALYTACK_DATA_DIR", data_dir().string());
  env_.set("TESSALYTACK_PIPE", kPipeName);
  // Nothing a test starts reaches beyond this machine: nothing listens on port 9 of loopback, so a
  // connection is refused at once. The site base is a folder.
  for (std::string_view variable : kOutsideAddressVariables)
    env_.set(std::string(variable), variable == "TESSALYTACK_SITE_BASE" ? "http://127.0.0.1:9/" : "http://127.0.0.1:9");
}

fs::path fixtures_dir() {
  const char* dir = std::getenv("TT_FIXTURES");
  return dir ? fs::path(dir) : fs::path(TT_SOURCE_DIR) / "tests/fixtures";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream text;
  // An empty file sets the failbit of text here, yet str() still gives "".
  text << in.rdbuf();
  return text.str();
}

// directory_iterator throws when the folder cannot be opened and gives entries in no fixed order,
// hence the sort.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Lowers only the soft limit; the hard one stays, so the destructor can raise it again without
// privileges. The signal is ignored before the limit drops, since its default action ends the
// process.
ScopedFileSizeLimit::ScopedFileSizeLimit(std::uint64_t bytes) {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
  saved_ = limit.rlim_cur;
  saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  limit.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  (void)::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = saved_;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::signal(SIGXFSZ, saved_handler_);
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out)
    ADD_FAILURE() << "cannot write " << path;
}

} // namespace tessalytack::testing
