/*
 * Turns the live sync record and a few facts from outside it into one JSON status, numbers it and
 * emits it as an event. The computing step first collects what needs other locks or the database,
 * then takes a sequence number, and builds the JSON last, under the live lock. The phase is
 * decided first, because this device's online flag and the update hint depend on it. The throttle
 * at the end stands apart: it only tells its caller when a status may go out.
 */
#include "sync_service/sync_status.hpp"

#include "records/destination_records.hpp"
#include "sync/protocol/body_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>

namespace tessalytack::sync_service {

namespace {

using events::Json;

// Indexed by the value of SyncErrorCode, so the order must match the enum: HubOffline is 3 and
// finds "hub_offline". A new code needs its text at the same position and a larger array size.
constexpr std::array<std::string_view, 19> kErrorTexts = {
    "pairing_rejected",
    "pairing_timeout",
    "pairing_bad_signature",
    "hub_offline",
    "pairing_busy",
    "pairing_update_needed",
    "pairing_hub_update_needed",
    "pairing_too_many_attempts",
    "untrusted_hub",
    "not_allowed",
    "relay_refused",
    "peer_error",
    "library_failed",
    "library_replaced",
    "hub_change_denied",
    "hub_change_timeout",
    "stale_sign_in",
    "start_over_unavailable",
    "key_lost",
};

// Indexed by the value of the pause reason, like the table of names after it, so both must keep
// that enum's order. These texts go into the status, the names into the diagnostic line.
constexpr std::array<std::string_view, 6> kPauseTexts = {"clock_skew",   "update_needed", "revoked",
                                                         "device_limit", "offline",       "started_over"};
constexpr std::array<std::string_view, 6> kPauseNames = {"ClockSkew",   "UpdateNeeded", "Revoked",
                                                         "DeviceLimit", "Offline",      "StartedOver"};

// Zero means not seeded yet; next_status_seq replaces it on first use.
std::atomic<std::uint64_t> status_sequence{0};

Json time_value(const std::optional<UtcClockTime>& at) {
  if (!at)
    return nullptr;
  return records::format_instant(std::chrono::time_point_cast<values::UtcTime::duration>(*at));
}

Json instant_value(const std::optional<records::Instant>& at) {
  if (!at)
    return nullptr;
  return records::format_instant(at->at);
}

Json phase_value(std::string_view state) { return Json{{"state", state}}; }

Json with_reason(std::string_view state, std::string_view reason) {
  Json out = phase_value(state);
  out["reason"] = reason;
  return out;
}

// The phase by the first rule that applies, and whether it shows the connection's own pause for
// an update (the only case in which `update_from` is shown).
std::pair<Json, bool> derive_phase(const LiveSyncState& live, const StatusInputs& inputs) {
  // The order of these checks is the precedence: with sync switched off the answer is "off", even
  // while a hold or a sign-out is recorded.
  if (!inputs.enabled)
    return {phase_value("off"), false};
  if (!inputs.available)
    return {with_reason("unavailable", "no_service"), false};
  if (!inputs.library_ready)
    return {with_reason("unavailable", "library_not_ready"), false};
  if (live.signed_out)
    return {with_reason("paused", "signed_out"), false};
  // A hold outranks whatever phase the connection last reported. Shutdown is no pause to show, so
  // it falls through to the phase.
  if (live.hold && *live.hold != StopReason::Shutdown) {
    // Indexed by StopReason. The first slot belongs to Shutdown, which the condition keeps out,
    // and is there so that Auth, value 1, finds "signed_out".
    static constexpr std::array<std::string_view, 6> kHoldTexts = {
        "", "signed_out", "revoked", "update_needed", "device_limit", "replaced"};
    return {with_reason("paused", kHoldTexts[static_cast<std::size_t>(*live.hold)]), false};
  }
  // No phase has been reported since the last reset, which shows as connecting.
  if (!live.phase)
    return {phase_value("connecting"), false};
  using Kind = ConnectionPhase::Kind;
  switch (live.phase->kind) {
  case Kind::Connecting:
    return {phase_value("connecting"), false};
  case Kind::Pending:
    return {phase_value("pending"), false};
  case Kind::Online:
    return {phase_value("online"), false};
  case Kind::Syncing: {
    Json out = phase_value("syncing");
    out["done"] = live.phase->done;
    out["total"] = live.phase->total;
    return {out, false};
  }
  case Kind::Paused:
    break;
  }
  // A hold for UpdateNeeded gives the same state and reason but returned false above, so only the
  // connection's own pause yields true here.
  return {with_reason("paused", kPauseTexts[static_cast<std::size_t>(live.phase->reason)]),
          live.phase->reason == PauseCause::UpdateNeeded};
}

std::string_view role_text(PairingRole role) { return role == PairingRole::Hub ? "hub" : "asking"; }

Json device_view(const std::string& id, const std::string& name, bool online, bool is_hub, std::string_view status,
                 Json last_seen, Json platform, Json app, Json last_sync_at) {
  return Json{{"id", id},
              {"name", name},
              {"online", online},
              {"is_hub", is_hub},
              {"status", status},
              {"last_seen", std::move(last_seen)},
              {"platform", std::move(platform)},
              {"app", std::move(app)},
              {"last_sync_at", std::move(last_sync_at)}};
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

} // namespace

std::string_view sync_error_text(SyncErrorCode code) { return kErrorTexts[static_cast<std::size_t>(code)]; }

std::string phase_diagnostic(const ConnectionPhase& phase) {
  using Kind = ConnectionPhase::Kind;
  switch (phase.kind) {
  case Kind::Connecting:
    return "Connecting";
  case Kind::Pending:
    return "Pending";
  case Kind::Online:
    return "Online";
  case Kind::Syncing:
    // Doubled braces print as single ones: 3 of 10 gives "Syncing { done: 3, total: 10 }".
    return fmt::format("Syncing {{ done: {}, total: {} }}", phase.done, phase.total);
  case Kind::Paused:
    break;
  }
  return fmt::format("Paused {{ reason: {} }}", kPauseNames[static_cast<std::size_t>(phase.reason)]);
}

// Takes no lock itself; `live` must not change during the call, which compute_sync_status ensures
// by calling it under the live lock.
Json build_sync_status(const LiveSyncState& live, const StatusInputs& inputs, std::uint64_t seq) {
  const auto [phase, update_pause] = derive_phase(live, inputs);
  const std::string state = phase["state"].get<std::string>();
  const std::string this_id = inputs.device.text();
  const bool is_hub = live.hub && *live.hub == inputs.device;
  const std::string app = sync::printable_prefix(inputs.app_version);

  const auto listed = std::ranges::find(live.directory, inputs.device, &sync::DeviceInfo::id);
  Json device;
  if (listed != live.directory.end()) {
    // For this device the phase decides, not the live.online list used for the others; pending
    // already counts as online.
    const bool online = state == "pending" || state == "online" || state == "syncing";
    device = device_view(this_id, listed->name, online, is_hub, sync::device_status_name(listed->status),
                         listed->last_seen, "linux", app, time_value(live.last_sync_at));
  } else {
    // The relay's list does not name this device, so the name comes from its own identity and it
    // shows as offline and unregistered.
    device = device_view(this_id, inputs.device_name, false, false, "unregistered", nullptr, "linux", app,
                         time_value(live.last_sync_at));
  }

  Json devices = Json::array();
  for (const sync::DeviceInfo& info : live.directory) {
    // Revoked devices are left out of the list. If this device is the revoked one, it still
    // appears under "device" with that status.
    if (info.status == sync::DeviceStatus::revoked)
      continue;
    if (info.id == inputs.device) {
      // The same object as under "device", so the two places cannot disagree.
      devices.push_back(device);
      continue;
    }
    const auto facts = live.device_facts.find(info.id);
    // Without recorded facts for a device, its platform, app and last sync go out as null.
    const bool has_facts = facts != live.device_facts.end();
    devices.push_back(device_view(info.id.text(), info.name,
                                  std::ranges::find(live.online, info.id) != live.online.end(),
                                  live.hub && *live.hub == info.id, sync::device_status_name(info.status),
                                  info.last_seen, has_facts ? optional_text(facts->second.platform) : Json(nullptr),
                                  has_facts ? optional_text(facts->second.app) : Json(nullptr),
                                  has_facts ? instant_value(facts->second.last_sync_at) : Json(nullptr)));
  }

  Json pairing = nullptr;
  Json hub_change = nullptr;
  Json error = nullptr;
  Json notices = Json::array();
  // With sync off these stay null, and the notices an empty list, although the live record may
  // still hold values. Devices, hub and bookmark count are shown regardless.
  if (inputs.enabled) {
    if (live.pairing)
      pairing = Json{{"role", role_text(live.pairing->role)},
                     {"peer", live.pairing->peer},
                     {"peer_name", live.pairing->peer_name},
                     {"code", optional_text(live.pairing->code)}};
    // The role is this device's own: when the other device asked, this one is the hub.
    if (live.hub_change)
      hub_change = Json{{"role", live.hub_change->asked_by_other ? "hub" : "asking"},
                        {"peer", live.hub_change->peer},
                        {"peer_name", live.hub_change->peer_name}};
    if (live.error)
      error = sync_error_text(*live.error);
    for (const SyncNotice& notice : live.notices.list)
      notices.push_back(records::to_json(notice));
  }

  Json update_from = nullptr;
  if (update_pause && live.update_from)
    update_from = live.update_from->text();

  // live_bookmark_count never answers below zero, so its count survives the cast to unsigned.
  Json bookmarks = inputs.bookmarks ? Json(static_cast<std::uint64_t>(*inputs.bookmarks)) : Json(nullptr);
  // Each key is present in every status; a missing value goes out as null.
  return Json{{"enabled", inputs.enabled},
              {"available", inputs.available},
              {"phase", phase},
              {"is_hub", is_hub},
              {"hub", live.hub ? Json(live.hub->text()) : Json(nullptr)},
              {"device", device},
              {"devices", std::move(devices)},
              {"pairing", std::move(pairing)},
              {"last_sync_at", time_value(live.last_sync_at)},
              {"error", std::move(error)},
              {"hub_change", std::move(hub_change)},
              {"notices", std::move(notices)},
              {"bookmarks", std::move(bookmarks)},
              {"clock_offset_ms", live.clock_offset_ms ? Json(*live.clock_offset_ms) : Json(nullptr)},
              {"update_from", std::move(update_from)},
              {"epoch", live.key_epoch ? Json(*live.key_epoch) : Json(nullptr)},
              {"seq", seq}};
}

// Starts from the clock so that numbers keep rising across restarts, provided the clock has not
// gone back and fewer than 1000 statuses per millisecond were numbered. At 1700000000000 ms the
// seed is 1700000000000000, and the first two results end in 001 and 002. A time at or before the
// epoch seeds zero, so counting starts at 1.
std::uint64_t next_status_seq(UtcClockTime now) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::uint64_t seed = 0;
  if (millis > 0) {
    const auto value = static_cast<std::uint64_t>(millis);
    // Compared by division before multiplying, since an unsigned product would wrap around
    // silently.
    seed = value > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : value * 1000;
  }
  std::uint64_t expected = 0;
  // Succeeds only while the counter is zero; a thread that comes second just counts on. The strong
  // form matters, as a weak exchange may fail for no reason and leave the counter unseeded.
  status_sequence.compare_exchange_strong(expected, seed);
  return status_sequence.fetch_add(1) + 1;
}

Json compute_sync_status(const SyncSurroundings& surroundings) {
  SyncState& state = *surroundings.state;
  const DeviceIdentity identity = state.identity().current();
  StatusInputs inputs{.device = identity.device,
                      .device_name = identity.name,
                      .enabled = state.settings().enabled,
                      .available = !surroundings.service_address.empty(),
                      .library_ready = state.library_ready.load(),
                      .bookmarks = std::nullopt,
                      .app_version = surroundings.app_version};
  // The library source may be unset, which leaves the count null. The pointer it returns is a
  // temporary that lives until the call has finished. Counting may query the database, so it
  // happens before the live lock is taken.
  if (surroundings.library)
    inputs.bookmarks = state.live_bookmark_count(surroundings.library().get());
  const std::uint64_t seq = next_status_seq(surroundings.clock->utc_now());
  return state.with_live([&](LiveSyncState& live) { return build_sync_status(live, inputs, seq); });
}

Json emit_sync_status(const SyncSurroundings& surroundings) {
  Json status = compute_sync_status(surroundings);
  // The live lock is already released here, so listeners are not called under it. Without an event
  // sink the status is still returned.
  if (surroundings.events != nullptr)
    surroundings.events->emit(events::EventName::sync_status, status);
  return status;
}

// True means send now, and the send is already recorded; false means the status is held until
// due(). With a spacing of 100 ms, an offer at 0 passes, one at 40 is held and due at 100, and one
// at exactly 100 passes.
bool StatusThrottle::offer(std::chrono::steady_clock::time_point now) {
  if (!last_sent_ || now - *last_sent_ >= spacing_) {
    last_sent_ = now;
    held_ = false;
    return true;
  }
  held_ = true;
  return false;
}

// Nothing when no status waits. Several held offers share one due time, counted from the last
// send, so further offers do not push it back.
std::optional<std::chrono::steady_clock::time_point> StatusThrottle::due() const {
  if (!held_ || !last_sent_)
    return std::nullopt;
  return *last_sent_ + spacing_;
}

// For a send that offer did not approve, such as a held one that fell due: it clears the held mark
// and starts the spacing anew from `now`.
void StatusThrottle::sent(std::chrono::steady_clock::time_point now) {
  last_sent_ = now;
  held_ = false;
}

} // namespace tessalytack::sync_service
