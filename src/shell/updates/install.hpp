// Installing the update a check found: the download with progress and cancel, then the package
// put in place the way the program was installed (its AppImage replaced, or the system package
// tool under pkexec), then the restart. Every step is a status sent to the page. The installation
// runs on a task thread; the package installation blocks on pkexec.
#pragma once

#include "events/event_sink.hpp"
#include "shell/package_kind.hpp"
#include "shell/updates/updates.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::shell::updates {

struct PackageTool {
  std::string_view tool;
  std::string_view flag;
  std::string_view extension;
};

// dpkg -i for a Debian package, rpm -U for an RPM package, nothing otherwise.
[[nodiscard]] std::optional<PackageTool> package_install_command(PackageKind kind);

// Where the package waits for pkexec: the runtime folder when XDG_RUNTIME_DIR is absolute, else the
// cache folder (XDG_CACHE_HOME when absolute, else ~/.cache); nothing without either.
[[nodiscard]] std::optional<std::filesystem::path> staging_base();

// Installs the package with the tool of `kind` under pkexec. The package is staged in a private
// folder, but pkexec's side does not trust that file: it copies it into a folder of its own and
// installs the copy only when its SHA-256 is that of the bytes checked here, so no other process
// can swap the package between the check and the install.
[[nodiscard]] std::expected<void, UpdateProblem> install_package_with_pkexec(std::string_view bytes, PackageKind kind);

// Replaces the running AppImage file with the package (checked against its signature again),
// through a new file beside it renamed over the old one, so a failure leaves the old one in place.
[[nodiscard]] std::expected<void, std::string> replace_appimage(const std::filesystem::path& appimage,
                                                                std::string_view bytes, const Update& update,
                                                                const UpdaterSettings& settings);

// The install_update command's work: nothing while a download or an installation runs; otherwise
// the pending update goes to the task runtime through `spawn`. Errors: no pending update.
[[nodiscard]] std::expected<void, std::string>
start_installation(const std::shared_ptr<Updates>& updates, events::EventSink& sink,
                   const std::function<void(std::move_only_function<void()>)>& spawn);

// The installation task: re-check, download, install, restart (Updates::restart) or `failed`.
void download_and_install(Updates& updates, events::EventSink& sink, Update update,
                          std::shared_ptr<CancelSignal> cancel);

} // namespace tessalytack::shell::updates
