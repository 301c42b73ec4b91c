// The program's composition root: builds the I/O runtime and every managed state in start-up
// order, the states of a wing in that wing's module (web runs, feeds, pictures), owns them for the
// rest of the process and hands them down to whoever delivers calls (the desktop bridge) and to
// the desktop integration. Nothing else keeps a registry, a runtime or a state of its own in a
// static.
// Built and checked on the main thread before the first call; the states inside are any thread.
#pragma once

#include "account/session.hpp"
#include "base/clock.hpp"
#include "browsers/channel_state.hpp"
#include "capture_server/server.hpp"
#include "commands/app.hpp"
#include "commands/dispatch.hpp"
#include "commands/shell_port.hpp"
#include "commands/states.hpp"
#include "commands/transfer/last_export.hpp"
#include "io/runtime.hpp"
#include "library_db/idle_release.hpp"
#include "library_open/library_open.hpp"
#include "library_state/library.hpp"
#include "lifecycle/lifecycle.hpp"
#include "open_requests.hpp"
#include "outside_addresses.hpp"
#include "program/feeds_module.hpp"
#include "program/pictures_module.hpp"
#include "program/web_module.hpp"
#include "shell/feedback.hpp"
#include "shell/tray_labels.hpp"
#include "shell/updates/updates.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <thread>

namespace tessalytack::backup {
class BackupFolderState;
}
namespace tessalytack::sync_service {
class SyncState;
}

namespace tessalytack::program {

// The exit status of a start whose command table names a state the program did not register.
inline constexpr int kMissingStateStatus = 102;

// The program's threads: task threads mostly wait for their steps or for dialogs, so there are
// more of them than cores.
[[nodiscard]] io::RuntimeSizes runtime_sizes();

// Long enough that the pause between two searches a person types keeps the cache warm.
inline constexpr std::chrono::seconds kIdleRelease{5};
// What the idle release leaves in the library's page cache: its most lately used pages, the
// search index's and the sort indexes' upper levels and the rows of the pages last shown, so that
// a keystroke after a pause costs what one typed without a pause does.
inline constexpr std::int64_t kIdleCacheKeepKib = 8 * 1024;

class Program {
public:
  // In start-up order: the open request among this start's arguments (argv[0] is the program),
  // the library handle at `paths` and its opening (not started yet), the last export, the tray's
  // labels, the web runs, the feeds and the pictures, the update and feedback services; each
  // registered for the commands.
  Program(std::span<const std::string> argv, library_state::LibraryPaths paths);
  // Stops what stop() stops, when nobody did.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  [[nodiscard]] commands::States& states() { return states_; }
  // The runtime the commands run on; the library's steps queue on the one serial executor it made
  // for the database states.
  [[nodiscard]] io::Runtime& runtime() { return runtime_; }
  [[nodiscard]] const Clock& clock() const { return clock_; }
  [[nodiscard]] lifecycle::Lifecycle& lifecycle() { return lifecycle_; }
  [[nodiscard]] library_open::LibraryOpen& library() { return library_; }
  [[nodiscard]] const std::shared_ptr<open_requests::PendingOpens>& pending_opens() const { return pending_; }
  // The capture channel's contacts and problems, for the capture server and its commands.
  [[nodiscard]] const std::shared_ptr<browsers::ChannelState>& capture_channel() const { return channel_; }
  [[nodiscard]] const std::shared_ptr<shell::TrayState>& tray_state() const { return tray_; }
  // The outside addresses of this run, read once from the build and the environment.
  [[nodiscard]] const OutsideAddresses& addresses() const { return addresses_; }
  // The wings, each owning its managed states; valid while the program is.
  [[nodiscard]] FeedsModule& feeds() { return feeds_; }
  [[nodiscard]] PicturesModule& pictures() { return pictures_; }
  [[nodiscard]] WebModule& web() { return web_; }
  // The program's preview fetch over those addresses (WebModule::preview_fetch).
  [[nodiscard]] commands::PreviewFetch preview_fetch() { return web_.preview_fetch(); }

  // The desktop shell's operations, which only the shell can build once its window and tray stand.
  void provide_shell(std::shared_ptr<commands::ShellPort> port);

  // Whether every state that a command of `table` takes is registered; otherwise one line for
  // each that is not.
  [[nodiscard]] std::expected<void, std::string> check(std::span<const commands::CommandDescriptor> table) const;

  // Replaces the public-address test of following and fetching feeds (a driven window's tests
  // serve their feeds from this machine). Before the interface loads and the feed loop starts.
  void admit_feed_addresses(net::AddressFilter filter) { feeds_.admit_addresses(filter); }

  // Starts the feed loop, which reports through `app` (it must outlive stop()), and saves the new
  // posts of inbox feeds through it. Once, after the library's opening was started.
  void start_feed_scheduler(const commands::App& app) { feeds_.start(app); }

  // Registers the native-messaging host where this system does that by itself, on a task of its
  // own, and has every successful open of the library start the capture server, or keep the one
  // that serves. The server and the status report through `app` (it must outlive stop()). Once,
  // before the library's opening is started.
  void serve_capture(const commands::App& app);

  // Sends `pacman` when the package manager updates the program; otherwise, when this run has an
  // update host, starts the daily update check, which reports through `app` (it must outlive
  // stop()). Once, after the tray was built.
  void start_update_checks(const commands::App& app);

  [[nodiscard]] const std::shared_ptr<shell::updates::Updates>& updates() const { return updates_; }
  // The feedback service of this run; the shell fills in the web view's version.
  [[nodiscard]] const std::shared_ptr<shell::FeedbackService>& feedback() const { return feedback_; }

  // Ends the loops and waits for them and the library-open thread, then stops the runtime: the
  // tasks that run finish and the rest is dropped. The states stay until destruction.
  void stop();

private:
  // The one system clock, which the runtime carries to every service.
  const SystemClock clock_;
  // Next, so that it goes last but the clock: every part below may still hand it work until then.
  io::Runtime runtime_;
  const OutsideAddresses addresses_;
  commands::States states_;
  lifecycle::Lifecycle lifecycle_;
  std::shared_ptr<open_requests::PendingOpens> pending_;
  const std::shared_ptr<browsers::ChannelState> channel_ = std::make_shared<browsers::ChannelState>();
  std::shared_ptr<capture_server::CaptureServer> capture_;
  std::shared_ptr<library_state::Library> handle_;
  const std::shared_ptr<library_db::IdleRelease> idle_release_;
  library_open::LibraryOpen library_;
  std::shared_ptr<commands::LastExport> last_export_;
  std::shared_ptr<shell::TrayState> tray_;
  WebModule web_;
  FeedsModule feeds_;
  PicturesModule pictures_;
  const std::shared_ptr<shell::updates::Updates> updates_;
  std::thread update_loop_;
  const std::shared_ptr<shell::FeedbackService> feedback_;
  std::shared_ptr<backup::BackupFolderState> destinations_;
  // Read from account.json beside the library at start-up, for the whole run.
  std::shared_ptr<account::AccountState> account_;
  // Read from the sync state files beside the library at start-up, for the whole run.
  std::shared_ptr<sync_service::SyncState> sync_;
};

} // namespace tessalytack::program
