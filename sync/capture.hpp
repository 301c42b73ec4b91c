// Change capture: the SQL functions the capture triggers call on every connection that writes
// the library, the hybrid logical clock behind them, and the switches the rest of the engine
// uses (capture on or off, applying remote changes, clocks outside a trigger).
// Used by the thread that holds the connection; the per-connection state has its own lock.
#pragma once

#include "db/connection.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace tessalytack::sync {

// What a connection's capture functions start from.
struct CaptureStart {
  // The sync_origins id of the library's own replica; 0 when sync is off.
  std::int64_t origin = 0;
  bool capture_on = false;
};

// Registers zq_sync_capture, zq_sync_origin, zq_hlc, zq_hlc_last, zq_sync_counter,
// zq_sync_counter_last and zq_sync_control over a fresh state; registering again replaces the
// functions and their state. Also sets the connection's statement cache to 128 statements.
[[nodiscard]] std::expected<void, db::DbError> register_capture_functions(db::Connection& connection,
                                                                          CaptureStart start);

// "SELECT zq_sync_control(?1, ?2)": answers the value given.
[[nodiscard]] std::expected<std::int64_t, db::DbError> sync_control(db::Connection& connection, std::string_view name,
                                                                    std::int64_t value);

// Turns recording of local changes on or off for this connection.
[[nodiscard]] std::expected<void, db::DbError> set_capture(db::Connection& connection, bool on);

// While it lives, this connection's writes record nothing (remote changes are being applied).
// Guards nest.
class ApplyingGuard {
public:
  ~ApplyingGuard();
  ApplyingGuard(ApplyingGuard&& other) noexcept;
  ApplyingGuard& operator=(ApplyingGuard&&) = delete;
  ApplyingGuard(const ApplyingGuard&) = delete;
  ApplyingGuard& operator=(const ApplyingGuard&) = delete;

private:
  friend std::expected<ApplyingGuard, db::DbError> begin_applying(db::Connection& connection);
  explicit ApplyingGuard(db::Connection& connection) : connection_(&connection) {}
  db::Connection* connection_;
};

[[nodiscard]] std::expected<ApplyingGuard, db::DbError> begin_applying(db::Connection& connection);

// Stores the connection's last counter and clock into the library, never lowering them.
[[nodiscard]] std::expected<void, db::DbError> flush_capture(db::Connection& connection);

// A clock as the library stores it: the hybrid clock, the sync_origins id of the replica that
// made the change and that replica's counter. hlc and counter are unsigned and bound with their
// 64 bits.
struct RowClock {
  std::uint64_t hlc = 0;
  std::int64_t origin = 0;
  std::uint64_t counter = 0;
  auto operator<=>(const RowClock&) const = default;
};

// One clock of this replica outside a trigger; the caller flushes afterwards.
[[nodiscard]] std::expected<RowClock, StoreError> next_clock(db::Connection& connection);

} // namespace tessalytack::sync
