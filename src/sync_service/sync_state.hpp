// Everything the sync service knows at run time, made once at start-up by `init_sync` from the
// state files beside the library and kept until the program ends: the paths of those files, the
// sync log, and one lock per field that changes (ranked_mutex.hpp has their order). Any thread.
#pragma once

#include "base/clock.hpp"
#include "error/command_error.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/ranked_mutex.hpp"
#include "sync_service/state_records.hpp"
#include "sync_service/sync_log.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

enum class StopReason : std::uint8_t { Shutdown, Auth, Revoked, UpdateNeeded, DeviceLimit, Replaced };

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
};

// Clears what belongs to a running client; the notices, devices, error, hub and last sync stay.
// The caller holds the live lock.
void reset_live_state(LiveSyncState& live);

// One stored wake at most: a wake given while nobody waits ends the next wait at once.
class WakeSignal {
public:
  void wake();
  // True when woken, false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout);

private:
  std::mutex mutex_;
  std::condition_variable woken_;
  bool stored_ = false; // guarded by mutex_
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

  std::atomic<std::uint64_t> latest_client_number{0};
  std::atomic<bool> library_ready{false};

private:
  SyncState(const std::filesystem::path& folder, const Clock& clock);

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
