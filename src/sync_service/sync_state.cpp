/*
 * Loads the state files of one folder into a shared record, answers questions about it from many
 * threads and writes changes back. A save of the notices or device facts copies the live values
 * under the live lock and lets it go before the disk is touched. The settings lock stays held
 * through its write, so file and memory change together. A library change empties the cached
 * bookmark count and wakes the controller, whose signal keeps one wake until a listener is set.
 */
#include "sync_service/sync_state.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/protocol/body_codec.hpp"
#include "sync_service/state_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace tessalytack::sync_service {

namespace fs = std::filesystem;

namespace {

std::expected<void, error::CommandError> write_record_file(const fs::path& path, const std::string& text) {
  if (auto written = write_state_file(path, text); !written)
    return std::unexpected(error::error_from_io(written.error()));
  return {};
}

// The known ids come out sorted and without repeats. The sort is needed because unique removes
// only neighbours: b, a, b becomes a, b, b and then a, b.
Notices read_notices(const fs::path& path) {
  Notices notices = load_state_file<Notices>(path).value_or(Notices{});
  if (notices.known) {
    std::ranges::sort(*notices.known);
    const auto repeated = std::ranges::unique(*notices.known);
    notices.known->erase(repeated.begin(), repeated.end());
  }
  // Cuts from the end, so the entries at the front of the list are the ones that stay.
  if (notices.list.size() > kMostNotices)
    notices.list.resize(kMostNotices);
  return notices;
}

// One integer of a one-row query through the connection's statement cache: the status asks for
// the data version at every look.
std::expected<std::int64_t, db::DbError> cached_integer(db::Connection& connection, std::string_view sql) {
  auto statement = TRY(connection.prepare_cached(sql));
  const bool row = TRY(statement->step());
  if (!row) {
    statement->reset();
    return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, "no row"));
  }
  // Read before the reset, which ends the row. The reset matters because the statement stays in
  // the cache: left in the middle of its row, it would keep a read transaction open.
  auto value = statement->row().get<std::int64_t>(0);
  statement->reset();
  return value;
}

} // namespace

void reset_live_state(LiveSyncState& live) {
  live.phase.reset();
  live.pairing.reset();
  live.hub_change.reset();
  live.hold.reset();
  live.update_from.reset();
  live.online.clear();
  live.just_paired = false;
}

void WakeSignal::wake() {
  std::function<void()> listener;
  {
    const std::lock_guard lock(mutex_);
    if (!listener_) {
      stored_ = true;
      return;
    }
    // The copy keeps the function alive during the call even if set_listener swaps it meanwhile,
    // so the old listener can still run once after a swap.
    listener = listener_;
  }
  // Told unlocked: the listener posts to the controller's queue.
  listener();
}

// Reads and clears in one locked step, so a stored wake is handed out once, either here or by
// set_listener.
bool WakeSignal::take() {
  const std::lock_guard lock(mutex_);
  return std::exchange(stored_, false);
}

void WakeSignal::set_listener(std::function<void()> listener) {
  bool stored = false;
  {
    const std::lock_guard lock(mutex_);
    listener_ = listener;
    // Setting an empty listener leaves a stored wake in place for the next real one.
    if (listener_)
      stored = std::exchange(stored_, false);
  }
  if (stored)
    listener();
}

fs::path sync_folder(const fs::path& library_file) { return library_file.parent_path(); }

// Members are initialised in the order the class declares them, so identity_path is ready when
// identity_, declared after it, is built from it.
SyncState::SyncState(const fs::path& folder, const Clock& clock)
    : settings_path(folder / "sync.json"), identity_path(folder / "sync-device.json"),
      key_file_path(folder / "sync-key.json"), notices_path(folder / "sync-notices.json"),
      devices_path(folder / "sync-devices.json"), log(SyncLog::create(folder, clock)), identity_(identity_path) {}

std::shared_ptr<SyncState> SyncState::read(const fs::path& folder, const Clock& clock) {
  // Plain new, because make_shared cannot reach the private constructor. The fields are filled
  // without locks, as no other thread has the object yet.
  std::shared_ptr<SyncState> state(new SyncState(folder, clock));
  state->settings_ = load_state_file<SyncSettings>(state->settings_path).value_or(SyncSettings{});
  state->live_.notices = read_notices(state->notices_path);
  state->live_.device_facts = load_state_file<Peers>(state->devices_path).value_or(Peers{}).devices;
  if (state->settings_.last_sync_at)
    state->live_.last_sync_at = std::chrono::time_point_cast<UtcClockTime::duration>(state->settings_.last_sync_at->at);
  state->live_.rejoining = state->settings_.rejoining;
  state->live_.log = state->log;
  return state;
}

SyncSettings SyncState::settings() {
  const std::lock_guard lock(settings_mutex_);
  return settings_;
}

// Replaces the whole record, so the caller must also pass the last_sync_at and rejoining it wants
// kept.
std::expected<void, error::CommandError> SyncState::write_sync_settings(const SyncSettings& settings) {
  const std::lock_guard lock(settings_mutex_);
  if (auto written = write_record_file(settings_path, state_file_text(settings)); !written)
    return written;
  settings_ = settings;
  return {};
}

std::expected<void, error::CommandError> SyncState::save_sync_settings() {
  // The live values first, released before the settings lock is taken.
  const auto [last_sync_at, rejoining] = with_live([](LiveSyncState& live) {
    std::optional<records::Instant> at;
    if (live.last_sync_at)
      at = records::Instant{std::chrono::time_point_cast<values::UtcTime::duration>(*live.last_sync_at)};
    return std::pair{at, live.rejoining};
  });
  const std::lock_guard lock(settings_mutex_);
  // Changes a copy, so a failed write leaves settings_ as it was. Taking `enabled` from the
  // current record under the lock keeps a switch made just before by write_sync_settings.
  SyncSettings next = settings_;
  next.last_sync_at = last_sync_at;
  next.rejoining = rejoining;
  if (auto written = write_record_file(settings_path, state_file_text(next)); !written)
    return written;
  settings_ = next;
  return {};
}

std::expected<void, error::CommandError> SyncState::save_notices() {
  // Taken before the live copy: of two saves at once, the second copies only after the first has
  // written, so an older copy cannot land in the file last.
  const std::lock_guard file_lock(notices_file_mutex_);
  const Notices notices = with_live([](LiveSyncState& live) { return live.notices; });
  return write_record_file(notices_path, state_file_text(notices));
}

std::expected<void, error::CommandError> SyncState::save_device_facts() {
  const std::lock_guard file_lock(devices_file_mutex_);
  const Peers peers{with_live([](LiveSyncState& live) { return live.device_facts; })};
  return write_record_file(devices_path, state_file_text(peers));
}

// Creates the entry for a device not seen before and leaves its last_sync_at alone. Only memory
// changes here; save_device_facts writes it out.
void SyncState::note_peer_hello(const Uuid& device, std::string_view platform, std::string_view app) {
  std::string clipped_platform = sync::printable_prefix(platform);
  std::string clipped_app = sync::printable_prefix(app);
  with_live([&](LiveSyncState& live) {
    PeerFacts& facts = live.device_facts[device];
    facts.platform = std::move(clipped_platform);
    facts.app = std::move(clipped_app);
  });
}

std::expected<void, error::CommandError> SyncState::ensure_device_identity() {
  // The live lock is let go before the identity's, which is held through its file work.
  const bool revoked = with_live([](LiveSyncState& live) { return live.hold == StopReason::Revoked; });
  return identity_.renew_if_revoked(revoked);
}

void SyncState::library_changed() {
  {
    // The cache is emptied before the wake, so a controller that runs at once cannot find the old
    // count.
    const std::lock_guard lock(count_mutex_);
    count_.valid = false;
  }
  wake_.wake();
}

// Answers without looking at the database, so the count may be older than the library's latest
// changes.
std::optional<BookmarkCountCache> SyncState::cached_count() {
  const std::lock_guard lock(count_mutex_);
  if (!count_.valid)
    return std::nullopt;
  return count_;
}

std::function<bool(sync::ClientRequest)> SyncState::running_sync_client() {
  return with_client([](std::unique_ptr<RunningClient>& client) -> std::function<bool(sync::ClientRequest)> {
    if (!client)
      return {};
    // A copy, usable after the client lock is let go; the client may have ended by then, and send
    // answers false.
    return client->send;
  });
}

void SyncState::log_supervisor_outcome(std::string_view outcome) {
  {
    const std::lock_guard lock(outcome_mutex_);
    // An unset last outcome equals no text, so the first is logged. The outcomes a, a, b, a give
    // three lines.
    if (last_outcome_ == outcome)
      return;
    last_outcome_ = std::string(outcome);
  }
  log->append_now(fmt::format("supervisor: {}", outcome));
}

std::optional<std::int64_t> SyncState::live_bookmark_count(library_db::DbState* db) {
  if (db == nullptr)
    return std::nullopt;
  const std::lock_guard lock(count_mutex_);
  auto held = db->conn();
  if (!held)
    return count_.valid ? std::optional(count_.count) : std::nullopt;
  db::Connection& connection = **held;
  // The pair tells changes made through this connection from those of any other connection.
  const std::int64_t total_changes = connection.total_changes();
  const auto data_version = cached_integer(connection, "PRAGMA data_version");
  if (!data_version)
    return std::nullopt;
  // With 5 changes and version 2 cached, a commit by another connection gives 5 and 3, and a write
  // through this one gives 6 and 2; both lead to a new count.
  if (count_.valid && count_.total_changes == total_changes && count_.data_version == *data_version)
    return count_.count;
  const auto count =
      db::query_value<std::int64_t>(connection, "SELECT COUNT(*) FROM bookmarks WHERE deleted_at IS NULL");
  if (!count)
    return std::nullopt;
  // The pair was read before the counting, so a commit in between causes one more count next time
  // instead of hiding behind a fresh version.
  count_ = {.valid = true,
            .total_changes = total_changes,
            .data_version = *data_version,
            .count = std::max<std::int64_t>(*count, 0)};
  return count_.count;
}

std::shared_ptr<SyncState> init_sync(const fs::path& library_file, const Clock& clock, std::string_view version) {
  std::shared_ptr<SyncState> state = SyncState::read(sync_folder(library_file), clock);
  const bool enabled = state->settings().enabled;
  state->log->append_now(fmt::format("app {} on {} started, sync {}", version, "linux", enabled ? "on" : "off"));
  return state;
}

} // namespace tessalytack::sync_service
