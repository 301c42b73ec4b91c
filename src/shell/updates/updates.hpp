// The update state of the running program: the status the page sees, the update the last check
// found, the cancel signal of a running download and the time of the last check, each behind its
// own lock that is held only to copy a value in or out. Checks and installations run on task
// threads; every status change goes to the page as `update-status`. Any thread.
#pragma once

#include "base/clock.hpp"
#include "events/event_sink.hpp"
#include "outside_addresses.hpp"
#include "shell/updates/update_status.hpp"
#include "shell/updates/updater.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tessalytack::io {
class Transfers;
}

namespace tessalytack::shell::updates {

inline constexpr std::string_view kChannelFile = "/usr/share/tessalytack/channel";

// Whether the install channel file says that the package manager delivers updates: its text,
// trimmed, is exactly "aur". A missing or unreadable file leaves the updater on.
[[nodiscard]] bool channel_turns_updater_off(const std::filesystem::path& file);

using WallTime = std::chrono::system_clock::time_point;

struct UpdatesSetup {
  UpdaterSettings updater{};
  // Where the release notes of a version are read: this base, "#" and the version.
  std::string changelog_base{};
  std::filesystem::path channel_file{kChannelFile};
  // The time of a check, from the program's clock.
  std::function<WallTime()> now;
};

// The settings of this run: the update host and public key of the build (or of the environment's
// TESSALYTACK_UPDATE_HOST and TESSALYTACK_UPDATE_PUBLIC_KEY), the program's version and package kind,
// the time from `clock`, which must outlive the setup.
[[nodiscard]] UpdatesSetup updates_setup(const OutsideAddresses& addresses, std::string_view version,
                                         const Clock& clock);

// Whether this run has an update host and a key to check it with.
[[nodiscard]] bool updater_configured(const UpdatesSetup& setup);

// The one-shot signal that ends a download; set before anybody waits, the wait ends at once.
using CancelSignal = std::atomic<bool>;

class Updates {
public:
  Updates(io::Transfers& transfers, UpdatesSetup setup);

  [[nodiscard]] UpdateStatus status() const;
  // Stores the status and sends it to the page.
  void emit(events::EventSink& sink, const UpdateStatus& status);

  // One check; nothing while a check, a download or an installation runs, or the package manager
  // updates the program. The new status, also sent to the page.
  UpdateStatus check(events::EventSink& sink);

  [[nodiscard]] bool updater_off() const { return channel_turns_updater_off(setup_.channel_file); }
  [[nodiscard]] std::optional<WallTime> last_check() const;

  [[nodiscard]] std::optional<Update> pending() const;
  void set_pending(std::optional<Update> update);

  // A fresh cancel signal for a new installation, replacing an older one.
  [[nodiscard]] std::shared_ptr<CancelSignal> new_cancel();
  // The signal of the running download, taken out; null when none runs.
  [[nodiscard]] std::shared_ptr<CancelSignal> take_cancel();

  // `available` for that update, its notes as lines and the changelog address.
  [[nodiscard]] UpdateStatus available(const Update& update) const;

  // How the program restarts into the version just installed; set once by the shell before the
  // first command. Without one (no shell) nothing happens.
  void set_restart(std::function<void()> restart) { restart_ = std::move(restart); }
  void restart() const {
    if (restart_)
      restart_();
  }

  // A driven window's tests: the update requests trust this authority (PEM text) besides the
  // system's. Before the first check.
  void trust_also(std::string_view authority);

  [[nodiscard]] const UpdatesSetup& setup() const { return setup_; }
  [[nodiscard]] io::Transfers& transfers() const { return transfers_; }

private:
  io::Transfers& transfers_;
  UpdatesSetup setup_;
  mutable std::mutex status_mutex_;
  UpdateStatus status_;
  mutable std::mutex cancel_mutex_;
  std::shared_ptr<CancelSignal> cancel_;
  mutable std::mutex pending_mutex_;
  std::optional<Update> pending_;
  mutable std::mutex last_check_mutex_;
  std::optional<WallTime> last_check_;
  std::function<void()> restart_;
};

} // namespace tessalytack::shell::updates
