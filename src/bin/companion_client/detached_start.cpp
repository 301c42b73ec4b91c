/*
 * Launches a program through posix_spawn with its surroundings described beforehand in two wrapper
 * objects, one for descriptors and working folder, one for session and signals. Each is
 * initialised in its constructor, filled by prepare() and then lent to the spawn call through
 * get(), so both must live until that call returns. Error numbers from each step become
 * std::error_code values.
 */
#include "bin/companion_client/detached_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

extern char** environ;

namespace tessalytack::companion_client {

namespace {

class SpawnActions {
public:
  // A constructor cannot return the failure, so ok_ keeps it: prepare() then reports ENOMEM, and
  // the destructor skips an object that was never initialised.
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_)
      ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // The null device on the three standard streams, "/" as the working folder, and every other
  // descriptor closed.
  int prepare() {
    if (!ok_)
      return ENOMEM;
    const int open_flags[] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int fd = 0; fd < 3; ++fd)
      if (const int failed = ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", open_flags[fd], 0))
        return failed;
    if (const int failed = ::posix_spawn_file_actions_addchdir_np(&actions_, "/"))
      return failed;
    // The child carries out file actions in the order they were added, so this one leaves
    // descriptors 0 to 2, opened above, in place.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A session of its own, so it keeps no terminal of ours and stays when we end; the companions
  // ignore the broken-pipe signal, the program they start must not inherit that.
  int prepare() {
    if (!ok_)
      return ENOMEM;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (const int failed = ::posix_spawnattr_setsigdefault(&attributes_, &defaults))
      return failed;
    // The signal set above takes effect only with POSIX_SPAWN_SETSIGDEF among the flags.
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

std::unexpected<std::error_code> failure(int number) {
  return std::unexpected(std::error_code(number, std::generic_category()));
}

} // namespace

std::expected<pid_t, std::error_code> start_detached(const std::filesystem::path& program,
                                                     const std::vector<std::string>& arguments, Lookup lookup) {
  SpawnActions actions;
  if (const int failed = actions.prepare())
    return failure(failed);
  SpawnAttributes attributes;
  if (const int failed = attributes.prepare())
    return failure(failed);

  // argv holds pointers into these strings, so the vector must be complete before the first
  // pointer is taken and must outlive the spawn; growing it later could move the texts.
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : texts)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t child = 0;
  // The spawn functions return the error number itself, so errno is not consulted.
  const int failed =
      lookup == Lookup::search_path
          ? ::posix_spawnp(&child, texts[0].c_str(), actions.get(), attributes.get(), argv.data(), environ)
          : ::posix_spawn(&child, texts[0].c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (failed)
    return failure(failed);
  return child;
}

} // namespace tessalytack::companion_client
