/*
 * Carries a pending update from the page's command to the restart. start_installation announces
 * the download and hands download_and_install to a task, which settles on the newest entry,
 * fetches its bytes and passes them to one of two installers: replace_appimage when a running
 * AppImage is found, install_package_with_pkexec otherwise. The Updates object is the state they
 * share: pending update, cancel signal and current status. Once the task has begun, each way out
 * before the restart emits a final status, so the page is not left showing a running step.
 */
#include "shell/updates/install.hpp"

#include "base/diag.hpp"
#include "base/files.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

// POSIX has the program declare this itself; pkexec is started with this process's environment.
extern char** environ;

namespace tessalytack::shell::updates {
namespace {

namespace fs = std::filesystem;

// The least time between two progress statuses, so that a fast download does not send one for each
// chunk.
constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// What runs as root: the staged package is copied into a folder only root can write, and the
// copy is installed only when its SHA-256 is the one of the bytes whose signature we checked.
// Arguments: tool, flag, staged file, expected hash, file extension.
constexpr const char* kRootSide = R"(set -eu
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
copy="$folder/tessalytack-update.$5"
cp -- "$3" "$copy"
printf '%s  %s\n' "$4" "$copy" | sha256sum -c --status - || { echo "the staged package was changed" >&2; exit 3; }
"$1" "$2" "$copy"
)";

// Unset, empty and relative values all count as absent: an empty one has its terminating NUL where
// the slash is wanted.
std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/')
    return std::nullopt;
  return fs::path(value);
}

// The result is 64 lowercase hex digits, the form sha256sum reads in the root side's script. The
// buffer has one char more for the NUL that sodium_bin2hex writes, which also ends the returned
// string.
std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// Creates the file and never opens one that is there: with O_EXCL an existing name, even a
// symbolic link, makes the open fail. On a failed write the partial file stays, and removing it is
// left to the caller. Empty input makes an empty file and succeeds.
bool write_new_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    return false;
  // The mode is exact whatever the umask.
  bool written = ::fchmod(fd, mode) == 0;
  for (std::size_t at = 0; written && at < bytes.size();) {
    // One write may take only part: of 10 bytes it may take 6, and the next round offers the other
    // 4. An interrupted call is repeated; any other error, or a write of nothing, ends the loop as
    // a failure.
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR)
      continue;
    written = n > 0;
    at += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  // Closing comes first in the condition so that the descriptor is released after a failed write
  // too; an error reported only by close also counts as a failure.
  return ::close(fd) == 0 && written;
}

// For the log: "signal 9" for a killed child, otherwise the bare exit code, such as "126".
std::string ending_text(int status) {
  if (WIFSIGNALED(status))
    return "signal " + std::to_string(WTERMSIG(status));
  return std::to_string(WEXITSTATUS(status));
}

// Only a lost connection and a bad signature have a word of their own for the page; the other
// kinds become the general failure, and their text goes to the log in download_and_install.
UpdateProblem problem_of(const UpdaterError& error) {
  switch (error.kind) {
  case UpdaterError::Kind::network:
    return UpdateProblem::no_connection;
  case UpdaterError::Kind::bad_signature:
    return UpdateProblem::bad_signature;
  default:
    return UpdateProblem::failed;
  }
}

} // namespace

std::optional<PackageTool> package_install_command(PackageKind kind) {
  switch (kind) {
  case PackageKind::deb:
    return PackageTool{"dpkg", "-i", "deb"};
  case PackageKind::rpm:
    return PackageTool{"rpm", "-U", "rpm"};
  default:
    return std::nullopt;
  }
}

// Only picks a path, creating nothing. A base folder that does not exist shows later, when the
// mkdir in install_package_with_pkexec fails.
std::optional<fs::path> staging_base() {
  if (auto runtime = absolute_variable("XDG_RUNTIME_DIR"))
    return runtime;
  if (auto cache = absolute_variable("XDG_CACHE_HOME"))
    return cache;
  if (auto home = absolute_variable("HOME"))
    return *home / ".cache";
  return std::nullopt;
}

std::expected<void, UpdateProblem> install_package_with_pkexec(std::string_view bytes, PackageKind kind) {
  const std::optional<PackageTool> tool = package_install_command(kind);
  if (!tool)
    return std::unexpected(UpdateProblem::install_failed);
  const std::optional<fs::path> base = staging_base();
  if (!base)
    return std::unexpected(UpdateProblem::failed);
  // The process id keeps two running instances apart. A folder of that name that already exists
  // makes the installation fail instead of being reused.
  const fs::path folder = *base / ("tessalytack-update-" + std::to_string(::getpid()));
  // Only the last component is made: an existing folder may be someone else's.
  if (::mkdir(folder.c_str(), 0700) != 0)
    return std::unexpected(UpdateProblem::failed);
  const fs::path package = folder / ("tessalytack-update." + std::string(tool->extension));
  auto clean_up = [&] {
    std::error_code ignored;
    fs::remove(package, ignored);
    fs::remove(folder, ignored);
  };
  {
    std::error_code ignored;
    fs::remove(package, ignored);
  }
  if (!write_new_file(package, bytes, 0644)) {
    clean_up();
    return std::unexpected(UpdateProblem::failed);
  }

  const std::string tool_text(tool->tool);
  const std::string flag_text(tool->flag);
  const std::string extension(tool->extension);
  // Taken from the bytes in memory, not from the staged file, so a file changed on disk no longer
  // matches it.
  const std::string hash = sha256_hex(bytes);
  // After "-c" and the script, "sh" fills $0, so the tool is $1. For a Debian package: $1 dpkg, $2
  // -i, $3 the staged path, $4 the hash, $5 deb.
  std::vector<std::string> args = {"pkexec",  "/bin/sh",        "-c", kRootSide, "sh", tool_text,
                                   flag_text, package.string(), hash, extension};
  // Holds pointers into the strings of args, so args must stay unchanged until the spawn has
  // returned. The closing null marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // Returns the error number itself and does not promise to set errno, hence strerror(spawned)
  // below.
  const int spawned = ::posix_spawnp(&child, "pkexec", nullptr, nullptr, argv.data(), environ);
  int status = 0;
  if (spawned == 0)
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  // Only after the wait: the root side copies the staged file while pkexec runs, and removing it
  // earlier would take the source away.
  clean_up();
  if (spawned != 0) {
    diag("Tessaly Tack: pkexec did not start: {}", std::strerror(spawned));
    return std::unexpected(UpdateProblem::install_failed);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return {};
  diag("Tessaly Tack: pkexec {} {} ended with {}", tool_text, flag_text, ending_text(status));
  // pkexec ends with 126 when the user dismisses the password dialog, which the page is told apart
  // from a failed installation.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126)
    return std::unexpected(UpdateProblem::password_cancelled);
  return std::unexpected(UpdateProblem::install_failed);
}

std::expected<void, std::string> replace_appimage(const fs::path& appimage, std::string_view bytes,
                                                  const Update& update, const UpdaterSettings& settings) {
  // Checked before the file system is touched, so bytes that do not verify leave no trace beside
  // the AppImage.
  if (auto verified = verify_package(bytes, update, settings); !verified)
    return std::unexpected(verified.error().text);
  std::error_code error;
  const fs::perms old_mode = fs::status(appimage, error).permissions();
  if (error)
    return std::unexpected(appimage.string() + ": " + error.message());
  // In the same folder, since a rename cannot cross file systems. "App.AppImage" gives
  // "App.AppImage.update". An old mode of 0644 becomes 0744.
  const fs::path fresh = appimage.string() + ".update";
  // The new file takes the old one's mode, and its owner may always run it.
  if (auto replaced =
          files::replace(appimage, bytes, {.mode = static_cast<unsigned>(old_mode) | 0700, .temporary = fresh});
      !replaced)
    return std::unexpected(replaced.error().path.string() + ": " + replaced.error().code.message());
  return {};
}

std::expected<void, std::string> start_installation(const std::shared_ptr<Updates>& updates, events::EventSink& sink,
                                                    const std::function<void(std::move_only_function<void()>)>& spawn) {
  const UpdateState now = updates->status().state;
  // A repeated command during a running installation counts as success, not as an error.
  if (now == UpdateState::downloading || now == UpdateState::installing)
    return {};
  std::optional<Update> update = updates->pending();
  if (!update)
    return std::unexpected("No update to install");
  std::shared_ptr<CancelSignal> cancel = updates->new_cancel();
  // Sent before the hand-over, so the page sees zero bytes with no known total before the task
  // begins its work.
  updates->emit(sink, UpdateStatus::downloading(update->version, 0, std::nullopt));
  // The task shares ownership of the Updates object but holds the sink by reference, so the sink
  // must outlive the task.
  spawn([updates, &sink, update = std::move(*update), cancel = std::move(cancel)]() mutable {
    download_and_install(*updates, sink, std::move(update), std::move(cancel));
  });
  return {};
}

void download_and_install(Updates& updates, events::EventSink& sink, Update update,
                          std::shared_ptr<CancelSignal> cancel) {
  const UpdaterSettings& settings = updates.setup().updater;
  // The newest entry is the one installed; a failed re-check installs what the page was shown.
  auto newest = check_for_update(updates.transfers(), settings);
  // Two answers mean there is nothing to install any more: a check that succeeded without an
  // update, and an error that stands for no entry. Any other error falls through and keeps the
  // update given by the caller.
  if ((newest && !newest->has_value()) || (!newest && newest.error().means_no_entry())) {
    (void)updates.take_cancel();
    updates.set_pending(std::nullopt);
    updates.emit(sink, UpdateStatus::checked(UpdateState::up_to_date, check_time_text(updates.setup().now())));
    return;
  }
  if (newest)
    update = std::move(**newest);
  updates.set_pending(update);

  // Made before the download so that a cancel can put the page back to the offer it came from.
  const UpdateStatus kept = updates.available(update);
  std::uint64_t received = 0;
  auto last_report = std::chrono::steady_clock::now();
  auto bytes = download_update(updates.transfers(), update, settings,
                               {.on_chunk =
                                    [&](std::size_t length, std::optional<std::uint64_t> total) {
                                      // Counted before the time check, so chunks that send no
                                      // status still show in the next one. With chunks at 50, 100
                                      // and 160 ms, only the third reports, with the sum of all
                                      // three.
                                      received += length;
                                      const auto at = std::chrono::steady_clock::now();
                                      if (at - last_report < kProgressInterval)
                                        return;
                                      last_report = at;
                                      updates.emit(sink, UpdateStatus::downloading(update.version, received, total));
                                    },
                                .cancel = cancel.get()});
  (void)updates.take_cancel();
  // Asked before the general failure: a cancel is the user's wish, so it is neither logged nor
  // shown as a failure.
  if (!bytes && bytes.error().kind == UpdaterError::Kind::cancelled) {
    updates.emit(sink, kept);
    return;
  }
  if (!bytes) {
    diag("Tessaly Tack: the update download failed: {}", bytes.error().text);
    updates.emit(sink, UpdateStatus::failed_with(update.version, problem_of(bytes.error())));
    return;
  }
  updates.emit(sink, UpdateStatus::installing(update.version));

  // Starts out as success, so the AppImage branch sets it only when the replacement fails.
  std::expected<void, UpdateProblem> installed;
  // An exception becomes a failed status here; otherwise it would leave the task with the page
  // still at "installing".
  try {
    if (const std::optional<fs::path> appimage = running_appimage(settings.package_kind)) {
      if (auto replaced = replace_appimage(*appimage, *bytes, update, settings); !replaced) {
        diag("Tessaly Tack: the AppImage was not replaced: {}", replaced.error());
        installed = std::unexpected(UpdateProblem::install_failed);
      }
    } else {
      installed = install_package_with_pkexec(*bytes, settings.package_kind);
    }
  } catch (const std::exception& failure) {
    diag("Tessaly Tack: the update installation failed: {}", failure.what());
    installed = std::unexpected(UpdateProblem::failed);
  }
  if (!installed) {
    updates.emit(sink, UpdateStatus::failed_with(update.version, installed.error()));
    return;
  }
  updates.restart();
}

} // namespace tessalytack::shell::updates
