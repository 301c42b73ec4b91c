// The sync status the page sees: one JSON record made fresh from the sync state on every look,
// with its process-wide sequence number, and its pushing as the "sync-status" event (at most four
// a second from the worker, the last state always). Any thread.
#pragma once

#include "base/clock.hpp"
#include "events/event_sink.hpp"
#include "library_db/db_state.hpp"
#include "sync_service/sync_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

// What the status needs besides the live record.
struct StatusInputs {
  Uuid device;
  std::string device_name;
  bool enabled = false;
  // A sync service address is configured.
  bool available = false;
  bool library_ready = false;
  std::optional<std::int64_t> bookmarks;
  std::string app_version;
};

[[nodiscard]] std::string_view sync_error_text(SyncErrorCode code);
// "Syncing { done: 120, total: 400 }" and the like, as the log and the report print a phase.
[[nodiscard]] std::string phase_diagnostic(const ConnectionPhase& phase);

// The record's members in their fixed order, every one written. `seq` is handed in.
[[nodiscard]] events::Json build_sync_status(const LiveSyncState& live, const StatusInputs& inputs, std::uint64_t seq);
// The next number of the process-wide sequence; the first is seeded from the wall clock.
[[nodiscard]] std::uint64_t next_status_seq(UtcClockTime now);

// What the sync service takes from the build and the run; constant, registered at start-up.
struct SyncContext {
  // The relay's address, trimmed; empty: no sync service in this build or run.
  std::string service_address;
  std::string app_version;
  const Clock* clock = nullptr;
  // PEM text of an authority the relay's certificate may also chain to (test runs only).
  std::string test_authority;
};

// Where the sync service's status and events go.
struct SyncSurroundings {
  std::shared_ptr<SyncState> state;
  std::string service_address;
  std::string app_version;
  const Clock* clock = nullptr;
  events::EventSink* events = nullptr;
  // The open library; none while it opens.
  std::function<std::shared_ptr<library_db::DbState>()> library;
};

[[nodiscard]] events::Json compute_sync_status(const SyncSurroundings& surroundings);
// Computes the status, pushes it as "sync-status" and answers it.
events::Json emit_sync_status(const SyncSurroundings& surroundings);

// Holds back statuses that follow one another closer than `spacing`, sending the last state once
// the spacing has passed, so that a first sync of many pages does not flood the page.
class StatusThrottle {
public:
  explicit StatusThrottle(std::chrono::milliseconds spacing = std::chrono::milliseconds(250)) : spacing_(spacing) {}
  // True when a status may go now (and counts it as sent); false when it is held back, in which
  // case `due()` tells when the held one is to go.
  [[nodiscard]] bool offer(std::chrono::steady_clock::time_point now);
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> due() const;
  // The held status was sent.
  void sent(std::chrono::steady_clock::time_point now);

private:
  const std::chrono::milliseconds spacing_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
  bool held_ = false;
};

} // namespace tessalytack::sync_service
