// Everything the sync service knows at run time, made once at start-up by `init_sync` from the
// state files beside the library and kept until the program ends: the paths of those files, the
// sync log, and one lock per field that changes (ranked_mutex.hpp has their order). Any thread.
#pragma once

#include "base/clock.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "sync/session/session.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/ranked_mutex.hpp"
#include "sync_service/state_records.hpp"
#include "sync_service/sync_log.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

enum class StopReason : std::uint8_t { Shutdown, Auth, Revoked, UpdateNeeded, DeviceLimit, Replaced };

using ConnectionPhase = sync::SessionPhase;
using PauseCause = sync::PauseReason;
using PairingRole = sync::PairingRole;

// The last error the status shows, in its fixed order (sync_status.cpp has the texts).
enum class SyncErrorCode : std::uint8_t {
  PairingRejected,
  PairingTimeout,
  PairingBadSignature,
  HubOffline,
  PairingBusy,
  PairingUpdateNeeded,
  PairingHubUpdateNeeded,
  PairingTooManyAttempts,
  UntrustedHub,
  NotAllowed,
  RelayRefused,
  PeerError,
  LibraryFailed,
  LibraryReplaced,
  HubChangeDenied,
  HubChangeTimeout,
  StaleSignIn,
  StartOverUnavailable,
  KeyLost,
};

// A pairing under way: `peer` is the other device's id text; the code once both show it.
struct PairingView {
  PairingRole role = PairingRole::Asking;
  std::string peer;
  std::string peer_name;
  std::optional<std::string> code;
  bool operator==(const PairingView&) const = default;
};

// A hub change under way; `asked_by_other` when the other device asked this one (the hub).
struct HubChangeView {
  std::string peer;
  std::string peer_name;
  bool asked_by_other = false;
  bool operator==(const HubChangeView&) const = default;
};

struct LastClose {
  std::optional<std::uint16_t> code;
  // As the log line shows it.
  std::string reason;
  bool operator==(const LastClose&) const = default;
};

// What a running client reports and the person still has to see. Guarded by `live`.
struct LiveSyncState {
  Notices notices;
  DeviceFacts device_facts;
  std::map<Uuid, UtcClockTime> facts_written;
  std::optional<UtcClockTime> last_sync_at;
  bool rejoining = false;
  std::optional<StopReason> hold;
  std::optional<std::int64_t> clock_offset_ms;
  std::optional<std::uint32_t> key_epoch;
  std::optional<Uuid> hub;
  std::optional<Uuid> this_device;
  std::optional<Uuid> update_from;
  std::vector<Uuid> online;
  bool just_paired = false;
  std::optional<ConnectionPhase> phase;
  std::optional<PairingView> pairing;
  std::optional<HubChangeView> hub_change;
  std::optional<SyncErrorCode> error;
  // The devices as the relay last listed them.
  std::vector<sync::DeviceInfo> directory;
  // The last 40 log lines of the client, oldest first, each "stamp text".
  std::deque<std::string> recent_lines;
  std::optional<std::string> last_directory_line;
  std::optional<LastClose> last_close;
  std::optional<UtcClockTime> settings_written_at;
  std::optional<sync::PairFailure> last_pair_failure;
  // The controller found nobody signed in (or the renewal refused): shown as paused.
  bool signed_out = false;
  // The log of SyncState, so that code holding only the live record writes lines.
  std::shared_ptr<SyncLog> log;
};

// Clears what belongs to a running client (phase, hold, pairing, hub change, update_from, online,
// just_paired); the notices, devices, error, hub and last sync stay.
// The caller holds the live lock.
void reset_live_state(LiveSyncState& live);

// Wakes the controller. A wake given while nobody listens is stored, one at most, and told to
// the listener as soon as it is set; later wakes go straight to the listener, which counts none.
class WakeSignal {
public:
  void wake();
  // Takes the stored wake: true when there was one.
  bool take();
  // Set once the controller's run exists, empty when it ends; called on the waking thread.
  void set_listener(std::function<void()> listener);

private:
  std::mutex mutex_;
  bool stored_ = false;            // guarded by mutex_
  std::function<void()> listener_; // guarded by mutex_
};

// The sync client that runs, as the service reaches it. Dropping it asks the client to stop.
struct RunningClient {
  // The account (token subject) it was started for.
  std::string account;
  // Puts a request on its queue; false once the client has ended.
  std::function<bool(sync::ClientRequest)> send;
  // Asks it to stop and lets go of it.
  std::function<void()> stop;
  // Raised by the library adapter when the library was replaced under the client.
  std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);
  // Raised by its event worker once its events ended.
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  Uuid replica{};
  std::uint64_t number = 0;

  RunningClient() = default;
  RunningClient(const RunningClient&) = delete;
  RunningClient& operator=(const RunningClient&) = delete;
  ~RunningClient() {
    if (stop)
      stop();
  }
};

// A sign-in kept for the start-over request of the next client.
struct StartOverSignIn {
  std::string token;
  // Only its age is used.
  SteadyTime kept_at{};
};

struct BookmarkCountCache {
  bool valid = false;
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
  std::int64_t count = 0;
};

class SyncState {
public:
  // Reads "sync.json", "sync-notices.json" and "sync-devices.json" in `folder` (each missing or
  // damaged one reads as its default, a damaged one set aside), and makes the log.
  [[nodiscard]] static std::shared_ptr<SyncState> read(const std::filesystem::path& folder, const Clock& clock);

  // Constant after construction.
  const std::filesystem::path settings_path;
  const std::filesystem::path identity_path;
  const std::filesystem::path key_file_path;
  const std::filesystem::path notices_path;
  const std::filesystem::path devices_path;
  const std::shared_ptr<SyncLog> log;

  [[nodiscard]] SyncSettings settings();
  // Writes "sync.json" with the record; the record in memory changes only once it is written.
  [[nodiscard]] std::expected<void, error::CommandError> write_sync_settings(const SyncSettings& settings);
  // Writes "sync.json" from `enabled` and the live `last_sync_at` and `rejoining`.
  [[nodiscard]] std::expected<void, error::CommandError> save_sync_settings();
  // Writes "sync-notices.json" from the live notices.
  [[nodiscard]] std::expected<void, error::CommandError> save_notices();
  // Writes "sync-devices.json" from the live device facts.
  [[nodiscard]] std::expected<void, error::CommandError> save_device_facts();

  // What another device says of itself, clipped to its printable characters (32 at most) before
  // it is kept, shown or written.
  void note_peer_hello(const Uuid& device, std::string_view platform, std::string_view app);

  // Runs `change` on the live record under its lock; never around file work.
  template <class F> auto with_live(F&& change) {
    const std::lock_guard lock(live_mutex_);
    return change(live_);
  }

  IdentityCache& identity() { return identity_; }
  // After this device was revoked (the hold says so), a new key and id under its name.
  [[nodiscard]] std::expected<void, error::CommandError> ensure_device_identity();
  WakeSignal& wake() { return wake_; }
  // Empties the cached bookmark count and wakes the controller: the library changed or opened.
  void library_changed();
  [[nodiscard]] std::optional<BookmarkCountCache> cached_count();
  // The live bookmarks of the library, counted again only when this or another connection
  // changed it since the last count; none without a library or when counting fails (a poisoned
  // connection lock answers the last count). Takes the count lock, then the connection lock.
  [[nodiscard]] std::optional<std::int64_t> live_bookmark_count(library_db::DbState* db);

  // The running client; only its owner's steps take it out and drop it (after the lock is let go).
  template <class F> auto with_client(F&& work) {
    const std::lock_guard lock(client_mutex_);
    return work(client_);
  }
  [[nodiscard]] std::unique_ptr<RunningClient> take_client() {
    return with_client([](std::unique_ptr<RunningClient>& slot) { return std::move(slot); });
  }
  // The running client's request channel; empty when none runs.
  [[nodiscard]] std::function<bool(sync::ClientRequest)> running_sync_client();

  template <class F> auto with_start_over_handoff(F&& work) {
    const std::lock_guard lock(handoff_mutex_);
    return work(start_over_handoff_);
  }

  // Logs "supervisor: {outcome}" when it differs from the last one logged.
  void log_supervisor_outcome(std::string_view outcome);

  std::atomic<std::uint64_t> latest_client_number{0};
  std::atomic<bool> library_ready{false};

private:
  SyncState(const std::filesystem::path& folder, const Clock& clock);

  RankedMutex client_mutex_{LockRank::client};
  std::unique_ptr<RunningClient> client_; // guarded by client_mutex_
  RankedMutex handoff_mutex_{LockRank::start_over_handoff};
  std::optional<StartOverSignIn> start_over_handoff_; // guarded by handoff_mutex_
  RankedMutex outcome_mutex_{LockRank::last_outcome};
  std::optional<std::string> last_outcome_; // guarded by outcome_mutex_

  RankedMutex settings_mutex_{LockRank::settings};
  SyncSettings settings_; // guarded by settings_mutex_
  RankedMutex notices_file_mutex_{LockRank::notices_file};
  RankedMutex devices_file_mutex_{LockRank::devices_file};
  RankedMutex count_mutex_{LockRank::bookmark_count_cache};
  BookmarkCountCache count_; // guarded by count_mutex_
  RankedMutex live_mutex_{LockRank::live};
  LiveSyncState live_; // guarded by live_mutex_
  IdentityCache identity_;
  WakeSignal wake_;
};

// The start-up step: reads the state, writes the first line of the sync log
// ("app {version} on linux started, sync on|off") and answers the state to register. Never fails.
[[nodiscard]] std::shared_ptr<SyncState> init_sync(const std::filesystem::path& library_file, const Clock& clock,
                                                   std::string_view version);

// The sync folder: the folder of the library file (empty for a bare file name).
[[nodiscard]] std::filesystem::path sync_folder(const std::filesystem::path& library_file);

} // namespace tessalytack::sync_service
