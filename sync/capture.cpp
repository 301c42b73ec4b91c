#include "sync/capture.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/sql_function.hpp"
#include "db/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

namespace tessalytack::sync {

namespace {

// Shared by the seven functions of one connection.
struct CaptureState {
  std::mutex mutex;
  // Guarded by mutex.
  std::optional<std::int64_t> wall_override;
  std::int64_t origin = 0;
  std::uint64_t last_hlc = 0;
  std::int64_t last_counter = 0;
  std::uint32_t applying_depth = 0;
  bool capture_on = false;
};

std::int64_t wall_millis(const CaptureState& state) {
  if (state.wall_override)
    return *state.wall_override;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return std::max<std::int64_t>(millis, 0);
}

// Milliseconds in the upper 48 bits, a tie counter in the lower 16: follows the wall clock while
// it moves forward and counts up by one while it stands still or lags behind a clock seen.
std::uint64_t next_hlc(CaptureState& state, std::optional<std::int64_t> stored) {
  std::uint64_t base = state.last_hlc;
  if (stored)
    base = std::max(base, static_cast<std::uint64_t>(std::max<std::int64_t>(*stored, 0)));
  const std::uint64_t candidate = static_cast<std::uint64_t>(wall_millis(state)) << 16;
  const std::uint64_t next = candidate > base ? candidate : base + 1;
  state.last_hlc = next;
  return next;
}

std::int64_t next_counter(CaptureState& state, std::optional<std::int64_t> stored) {
  std::int64_t base = state.last_counter;
  if (stored)
    base = std::max(base, std::max<std::int64_t>(*stored, 0));
  // Counted with unsigned arithmetic: a stored counter at the top of the signed range wraps the
  // way its 64 bits do instead of overflowing.
  state.last_counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + 1);
  return state.last_counter;
}

// Applies one zq_sync_control switch; false when the name is none of the five.
bool control(CaptureState& state, std::string_view name, std::int64_t value) {
  if (name == "wall") {
    state.wall_override = value >= 0 ? std::optional(value) : std::nullopt;
  } else if (name == "origin") {
    state.origin = value;
    state.last_counter = 0;
  } else if (name == "capture") {
    state.capture_on = value != 0;
  } else if (name == "observe") {
    state.last_hlc = std::max(state.last_hlc, static_cast<std::uint64_t>(std::max<std::int64_t>(value, 0)));
  } else if (name == "applying") {
    if (value > 0)
      ++state.applying_depth;
    else if (state.applying_depth > 0)
      --state.applying_depth;
  } else {
    return false;
  }
  return true;
}

using Body = void (*)(CaptureState&, db::FunctionCall&);

} // namespace

std::expected<void, db::DbError> register_capture_functions(db::Connection& connection, CaptureStart start) {
  connection.set_statement_cache_capacity(128);
  auto state = std::make_shared<CaptureState>();
  state->origin = start.origin;
  state->capture_on = start.capture_on;

  // Innocuous so that the schema's triggers may call them; never deterministic, so SQLite
  // evaluates them once per row.
  const auto add = [&](const char* name, int arg_count, db::FunctionFlags flags, Body body) {
    return db::create_function(connection, name, arg_count, flags, [state, body](db::FunctionCall& call) {
      const std::scoped_lock lock(state->mutex);
      body(*state, call);
    });
  };
  constexpr auto innocuous = db::FunctionFlags::Innocuous;
  TRY(add("zq_sync_capture", 0, innocuous,
          [](CaptureState& s, db::FunctionCall& call) { call.result(s.capture_on && s.applying_depth == 0 ? 1 : 0); }));
  TRY(add("zq_sync_origin", 0, innocuous, [](CaptureState& s, db::FunctionCall& call) { call.result(s.origin); }));
  TRY(add("zq_hlc", 1, innocuous, [](CaptureState& s, db::FunctionCall& call) {
    if (const auto stored = call.integer_or_null(0))
      call.result(static_cast<std::int64_t>(next_hlc(s, *stored)));
  }));
  TRY(add("zq_hlc_last", 0, innocuous,
          [](CaptureState& s, db::FunctionCall& call) { call.result(static_cast<std::int64_t>(s.last_hlc)); }));
  TRY(add("zq_sync_counter", 1, innocuous, [](CaptureState& s, db::FunctionCall& call) {
    if (const auto stored = call.integer_or_null(0))
      call.result(next_counter(s, *stored));
  }));
  TRY(add("zq_sync_counter_last", 0, innocuous,
          [](CaptureState& s, db::FunctionCall& call) { call.result(s.last_counter); }));
  // Direct only: a trigger or view can never flip these switches.
  return add("zq_sync_control", 2, db::FunctionFlags::DirectOnly, [](CaptureState& s, db::FunctionCall& call) {
    const auto name = call.text(0);
    if (!name)
      return;
    const auto value = call.integer(1);
    if (!value)
      return;
    if (!db::is_valid_utf8(*name)) {
      call.fail("invalid UTF-8 in the switch name");
      return;
    }
    if (!control(s, *name, *value)) {
      call.fail(fmt::format("Invalid parameter name: {}", *name));
      return;
    }
    call.result(*value);
  });
}

std::expected<std::int64_t, db::DbError> sync_control(db::Connection& connection, std::string_view name,
                                                      std::int64_t value) {
  return db::query_value<std::int64_t>(connection, "SELECT zq_sync_control(?1, ?2)", name, value);
}

std::expected<void, db::DbError> set_capture(db::Connection& connection, bool on) {
  TRY(sync_control(connection, "capture", on ? 1 : 0));
  return {};
}

std::expected<ApplyingGuard, db::DbError> begin_applying(db::Connection& connection) {
  TRY(sync_control(connection, "applying", 1));
  return ApplyingGuard(connection);
}

ApplyingGuard::ApplyingGuard(ApplyingGuard&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

ApplyingGuard::~ApplyingGuard() {
  // A failure leaves the depth raised until the functions are registered again; nothing else
  // can be done from a destructor.
  if (connection_ != nullptr)
    (void)sync_control(*connection_, "applying", -1);
}

std::expected<void, db::DbError> flush_capture(db::Connection& connection) {
  // Rows are touched only when a value rises, so a flush that changes nothing counts no change.
  TRY(db::execute(connection, "UPDATE sync_vector SET counter = zq_sync_counter_last()\n"
                              "WHERE origin = zq_sync_origin() AND counter < zq_sync_counter_last()"));
  TRY(db::execute(connection,
                  "UPDATE sync_meta SET value = zq_hlc_last() WHERE key = 'hlc' AND value < zq_hlc_last()"));
  return {};
}

std::expected<RowClock, StoreError> next_clock(db::Connection& connection) {
  auto clock =
      db::query_row(connection,
                    "SELECT zq_hlc((SELECT value FROM sync_meta WHERE key = 'hlc')), zq_sync_origin(), "
                    "zq_sync_counter((SELECT counter FROM sync_vector WHERE origin = zq_sync_origin()))",
                    [](const db::Row& row) -> std::expected<RowClock, db::DbError> {
                      const std::int64_t hlc = TRY(row.get<std::int64_t>(0));
                      const std::int64_t origin = TRY(row.get<std::int64_t>(1));
                      const std::int64_t counter = TRY(row.get<std::int64_t>(2));
                      return RowClock{static_cast<std::uint64_t>(hlc), origin, static_cast<std::uint64_t>(counter)};
                    });
  if (!clock)
    return std::unexpected(StoreError{std::move(clock).error()});
  if (clock->origin == 0)
    return std::unexpected(StoreError{SyncOff{}});
  return *clock;
}

} // namespace tessalytack::sync
