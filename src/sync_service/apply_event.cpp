/*
 * Folds one client event into the live record and returns the work that must follow as a list of
 * actions, in the order they were found. apply_session_event logs the event where that is due,
 * then hands it to the function for its kind, which changes the record in place. The functions
 * work together through shared fields: pairing, last_pair_failure, just_paired and rejoining, set
 * by one kind of event, decide what a later phase or directory event asks for. Nothing is written
 * to disk or sent here; the caller has to carry out the returned actions.
 */
#include "sync_service/apply_event.hpp"

#include "sync/protocol/body_codec.hpp"
#include "sync_service/event_log_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace tessalytack::sync_service {

namespace {

// Brings the call operators of all the given lambdas into one overload set, so std::visit picks
// the handler by the event's type.
template <class... F> struct Overload : F... { using F::operator()...; };

using Actions = std::vector<WorkerAction>;

records::Instant instant_of(UtcClockTime at) {
  return records::Instant{std::chrono::time_point_cast<values::UtcTime::duration>(at)};
}

// Milliseconds since 1970 as an instant; `now` for what cannot be one.
records::Instant instant_from_millis(std::uint64_t millis, UtcClockTime now) {
  // Converting to the clock's finer unit multiplies by a million, so larger values would overflow.
  // For a signed 64-bit count the limit is 9,223,372,036,854 ms.
  constexpr std::uint64_t kMost =
      static_cast<std::uint64_t>(std::numeric_limits<values::UtcTime::rep>::max() / 1'000'000);
  if (millis > kMost)
    return instant_of(now);
  return records::Instant{values::UtcTime(std::chrono::milliseconds(static_cast<std::int64_t>(millis)))};
}

// A first write is due at once, and a gap of exactly the spacing is enough.
bool spaced_out(const std::optional<UtcClockTime>& last, UtcClockTime now) {
  return !last || now - *last >= kFactsWriteSpacing;
}

// These failures may pass without anyone acting, so they neither end a rejoin nor stop
// apply_directory from asking again. All other kinds do both.
bool retries_later(sync::PairFailure kind) {
  return kind == sync::PairFailure::Busy || kind == sync::PairFailure::Unavailable ||
         kind == sync::PairFailure::Disconnected;
}

void apply_phase(LiveSyncState& live, const PhaseChanged& event, UtcClockTime now, Actions& actions) {
  using Kind = ConnectionPhase::Kind;
  // The old phase is copied before it is overwritten, because both checks below depend on which
  // phase was left.
  const std::optional<ConnectionPhase> old = live.phase;
  live.phase = event.phase;
  // just_paired only bridges the time between a finished pairing and the phase leaving Pending.
  if (event.phase.kind != Kind::Pending)
    live.just_paired = false;
  // Only the step into Pending asks for pairing. A repeated Pending does not, and later attempts
  // come from apply_directory.
  if (event.phase.kind == Kind::Pending && (!old || old->kind != Kind::Pending) && !live.pairing)
    actions.push_back({WorkerAction::PairWithHub{}});
  if (event.phase.kind == Kind::Online && old && old->kind == Kind::Syncing) {
    live.last_sync_at = now;
    // Every finished sync moves last_sync_at, but the write is held back: syncs at 0, 30 and 60
    // seconds ask for writes at 0 and 60. The time of asking is stored, not the time the write
    // succeeds.
    if (spaced_out(live.settings_written_at, now)) {
      live.settings_written_at = now;
      actions.push_back({WorkerAction::WriteSettings{}});
    }
  }
}

void apply_pairing(LiveSyncState& live, const PairingStep& event, Actions& actions) {
  std::visit(Overload{
                 [&](const PairingStep::WaitingForHub& s) {
                   live.pairing = PairingView{
                       .role = PairingRole::Asking, .peer = s.hub.text(), .peer_name = s.name, .code = std::nullopt};
                   // A new attempt forgets the last failure, which also lifts the block that a
                   // final failure puts on retries in apply_directory.
                   live.last_pair_failure.reset();
                   live.error.reset();
                 },
                 [&](const PairingStep::CodeShown& s) {
                   live.pairing =
                       PairingView{.role = s.role, .peer = s.peer.text(), .peer_name = s.name, .code = s.code};
                   live.error.reset();
                 },
                 [&](const PairingStep::Paired&) {
                   live.pairing.reset();
                   live.last_pair_failure.reset();
                   live.error.reset();
                   // The phase can still be Pending at this point. Without this flag the next
                   // directory would see no open pairing and ask for another one.
                   live.just_paired = true;
                 },
                 [&](const PairingStep::AskedAgain& s) {
                   // Only the view of the same peer is dropped, so a withdrawal by one device
                   // leaves a pairing with another on show.
                   if (live.pairing && live.pairing->peer == s.peer.text())
                     live.pairing.reset();
                 },
                 [&](const PairingStep::Failed& s) {
                   live.pairing.reset();
                   live.last_pair_failure = s.failure.kind;
                   // A disconnect has no error code of its own, so the error shown before it
                   // stays.
                   if (const auto error = pair_failure_error(s.failure))
                     live.error = error;
                   // A final failure gives up the rejoin and has that stored. After Busy,
                   // Unavailable or Disconnected the rejoin stays open for the next attempt.
                   if (live.rejoining && !retries_later(s.failure.kind)) {
                     live.rejoining = false;
                     actions.push_back({WorkerAction::WriteSettings{}});
                   }
                 },
             },
             event.step);
}

void apply_hub_change(LiveSyncState& live, const HubChangeStep& event) {
  std::visit(Overload{
                 [&](const HubChangeStep::Waiting& s) {
                   live.hub_change = HubChangeView{.peer = s.peer.text(), .peer_name = s.name, .asked_by_other = false};
                   live.error.reset();
                 },
                 [&](const HubChangeStep::AskedBy& s) {
                   // A request from another device leaves the current error alone, unlike a
                   // request made here, which clears it above.
                   live.hub_change = HubChangeView{.peer = s.peer.text(), .peer_name = s.name, .asked_by_other = true};
                 },
                 [&](const HubChangeStep::Settled&) { live.hub_change.reset(); },
                 [&](const HubChangeStep::Failed& s) {
                   live.hub_change.reset();
                   live.error = hub_change_error(s.failure);
                 },
             },
             event.step);
}

void apply_started_over(LiveSyncState& live, const StartedOverBy& event, UtcClockTime now, Actions& actions) {
  const std::uint32_t epoch = event.record.epoch;
  // Epochs only move forward, so a repeated or late record adds no second notice: with 3 stored, 2
  // and 3 are ignored, and 4 adds "started-over-4".
  if (live.notices.started_over_epoch && epoch <= *live.notices.started_over_epoch)
    return;
  live.notices.started_over_epoch = epoch;
  add_sync_notice(live.notices, StartedOver{.id = fmt::format("started-over-{}", epoch),
                                            .by = event.record.by,
                                            .by_name = event.name,
                                            .at = instant_from_millis(event.record.at, now)});
  actions.push_back({WorkerAction::WriteNotices{}});
}

// Compares the new directory with what the record remembers. The order matters: notices need the
// old known list before it is replaced, and the pairing decision at the end uses the event's own
// hub and online lists.
void apply_directory(LiveSyncState& live, const DirectoryUpdated& event, UtcClockTime now, Actions& actions) {
  std::vector<Uuid> active;
  for (const sync::DeviceInfo& info : event.devices)
    if (info.status == sync::DeviceStatus::active && (!live.this_device || info.id != *live.this_device))
      active.push_back(info.id);
  // Sorting serves the binary searches and, with the duplicates removed, lets the comparison with
  // the known list ignore the order in which devices arrive.
  std::ranges::sort(active);
  const auto repeated = std::ranges::unique(active);
  active.erase(repeated.begin(), repeated.end());

  const bool this_is_hub = event.hub && live.this_device && *event.hub == *live.this_device;
  bool noticed = false;
  // Without a known list, as on the first directory, each device would look new, so that pass only
  // records the list. The hub itself gets no notices of added devices.
  if (live.notices.known && !this_is_hub) {
    std::optional<std::string> hub_name;
    if (event.hub) {
      const auto hub = std::ranges::find(event.devices, *event.hub, &sync::DeviceInfo::id);
      if (hub != event.devices.end())
        hub_name = hub->name;
    }
    for (const sync::DeviceInfo& info : event.devices) {
      // Both lists must be sorted for this. With A known and A and B active, only B gets a notice.
      // A device that stops being active leaves the known list and counts as new if it returns.
      if (!std::ranges::binary_search(active, info.id) || std::ranges::binary_search(*live.notices.known, info.id))
        continue;
      add_sync_notice(live.notices, DeviceAdded{.id = "device-added-" + info.id.text(),
                                                .device = info.id,
                                                .name = info.name,
                                                .by_name = hub_name,
                                                .at = instant_of(now)});
      noticed = true;
    }
  }
  // Has to be worked out before `active` is moved from on the next line.
  const bool known_changed = !live.notices.known || *live.notices.known != active;
  live.notices.known = std::move(active);
  if (known_changed || noticed)
    actions.push_back({WorkerAction::WriteNotices{}});

  // Facts are kept for pending devices and dropped for revoked or unlisted ones. The write is
  // asked for only if something was removed.
  const auto dropped = std::erase_if(live.device_facts, [&](const auto& entry) {
    const auto listed = std::ranges::find(event.devices, entry.first, &sync::DeviceInfo::id);
    return listed == event.devices.end() || listed->status == sync::DeviceStatus::revoked;
  });
  if (dropped > 0)
    actions.push_back({WorkerAction::WriteDeviceFacts{}});

  live.directory = event.devices;
  live.online = event.online;
  live.hub = event.hub;

  std::string line = directory_line(event, live.this_device);
  // Directories can repeat without news, so a line equal to the last one logged is skipped.
  if (live.last_directory_line != line) {
    record_log_line(live, now, line);
    live.last_directory_line = std::move(line);
  }
  // As the hub, this device has no other hub to receive the library from, so the rejoin ends here
  // and the change is stored.
  if (live.rejoining && this_is_hub) {
    record_log_line(live, now, "started over while joining: no library to receive");
    live.rejoining = false;
    actions.push_back({WorkerAction::WriteSettings{}});
  }

  const bool pending = live.phase && live.phase->kind == ConnectionPhase::Kind::Pending;
  // Stays true while this device's id is unknown. Once it is known, the directory must list the
  // device as pending too, which guards against a phase that lags behind.
  bool listed_pending = true;
  if (live.this_device) {
    const auto own = std::ranges::find(event.devices, *live.this_device, &sync::DeviceInfo::id);
    listed_pending = own != event.devices.end() && own->status == sync::DeviceStatus::pending;
  }
  const bool hub_online = event.hub && std::ranges::find(event.online, *event.hub) != event.online.end();
  // After Busy, the next directory that shows the hub online asks again. After Rejected, it does
  // not until a new attempt or a pairing clears the failure.
  const bool may_retry = !live.last_pair_failure || retries_later(*live.last_pair_failure);
  if (pending && !live.just_paired && listed_pending && !live.pairing && hub_online && may_retry)
    actions.push_back({WorkerAction::PairWithHub{}});
}

void apply_client_error(LiveSyncState& live, const ClientError& event) {
  std::visit(Overload{
                 [&](const ClientError::Relay& e) {
                   static constexpr std::string_view kRefused[] = {"bad_frame", "forbidden", "bad_epoch", "bad_message",
                                                                   "unknown_device"};
                   // Relay texts outside this list and the two below leave the current error
                   // unchanged.
                   if (std::ranges::find(kRefused, std::string_view(e.text)) != std::end(kRefused))
                     live.error = SyncErrorCode::RelayRefused;
                   else if (e.text == "stale_sign_in")
                     live.error = SyncErrorCode::StaleSignIn;
                   else if (e.text == "unavailable")
                     live.error = SyncErrorCode::StartOverUnavailable;
                 },
                 [&](const ClientError::LibraryFailed&) { live.error = SyncErrorCode::LibraryFailed; },
                 [&](const ClientError::Peer& e) {
                   // These two codes do not touch the error, so one that is already shown survives
                   // them.
                   if (e.code != sync::WireErrorCode::update_needed && e.code != sync::WireErrorCode::clock_skew)
                     live.error = SyncErrorCode::PeerError;
                 },
                 [&](const ClientError::UntrustedHub&) { live.error = SyncErrorCode::UntrustedHub; },
                 [&](const ClientError::NotAllowed&) { live.error = SyncErrorCode::NotAllowed; },
             },
             event.error);
}

void apply_hello(LiveSyncState& live, const PeerHello& event, UtcClockTime now, Actions& actions) {
  if (live.this_device && event.device == *live.this_device)
    return;
  std::string platform = sync::printable_prefix(event.platform);
  std::string app = sync::printable_prefix(event.app);
  // Creates the entry for a device not seen before. The comparison below uses the shortened texts,
  // since those are what is stored.
  PeerFacts& facts = live.device_facts[event.device];
  if (facts.platform == platform && facts.app == app)
    return;
  facts.platform = std::move(platform);
  facts.app = std::move(app);
  if (const auto line = event_line(event, live.phase, live.this_device))
    record_log_line(live, now, *line);
  actions.push_back({WorkerAction::WriteDeviceFacts{}});
}

void apply_synced(LiveSyncState& live, const PeerSynced& event, UtcClockTime now, Actions& actions) {
  if (live.this_device && event.device == *live.this_device)
    return;
  // The time in memory moves on each event, while the write is spaced per device, so one busy
  // device does not delay another's first write.
  live.device_facts[event.device].last_sync_at = instant_of(now);
  const auto written = live.facts_written.find(event.device);
  if (written == live.facts_written.end() || now - written->second >= kFactsWriteSpacing) {
    live.facts_written[event.device] = now;
    actions.push_back({WorkerAction::WriteDeviceFacts{}});
  }
}

void apply_key_epoch(LiveSyncState& live, const KeyEpoch& event, Actions& actions) {
  if (!event.epoch) {
    live.key_epoch.reset();
    return;
  }
  // A key has arrived, so only the error about a lost key is withdrawn; others stay.
  if (live.error == SyncErrorCode::KeyLost)
    live.error.reset();
  // Must run before key_epoch is replaced. While rejoining, going from epoch 4 to 5 ends the
  // rejoin and clears the last sync time, whereas a repeated 4 changes nothing.
  if (live.rejoining && live.key_epoch && *live.key_epoch != *event.epoch) {
    live.rejoining = false;
    live.last_sync_at.reset();
    actions.push_back({WorkerAction::WriteSettings{}});
  }
  live.key_epoch = event.epoch;
}

} // namespace

// 200 changed bookmarks are still announced one by one, and 201 reload the library. whole_library
// wins even when no ids are listed.
BookmarkAnnouncement bookmark_announcement(const ChangeSummary& summary) {
  if (summary.whole_library || summary.bookmark_ids.size() > kMostAnnouncedBookmarks)
    return BookmarkAnnouncement::InvalidateLibrary;
  return summary.bookmark_ids.empty() ? BookmarkAnnouncement::None : BookmarkAnnouncement::LoadAndAnnounce;
}

bool rereads_feeds(const ChangeSummary& summary) { return summary.feeds_touched || !summary.feed_uids.empty(); }

std::optional<SyncErrorCode> pair_failure_error(const PairFailure& failure) {
  switch (failure.kind) {
  case sync::PairFailure::Rejected:
    return SyncErrorCode::PairingRejected;
  case sync::PairFailure::BadSignature:
    return SyncErrorCode::PairingBadSignature;
  case sync::PairFailure::Timeout:
    return SyncErrorCode::PairingTimeout;
  case sync::PairFailure::Busy:
    return SyncErrorCode::PairingBusy;
  case sync::PairFailure::UpdateNeeded:
    // failure.hub tells which side has to update: the hub when set, otherwise this device.
    return failure.hub ? SyncErrorCode::PairingHubUpdateNeeded : SyncErrorCode::PairingUpdateNeeded;
  case sync::PairFailure::TooManyAttempts:
    return SyncErrorCode::PairingTooManyAttempts;
  case sync::PairFailure::Unavailable:
    return SyncErrorCode::HubOffline;
  case sync::PairFailure::Disconnected:
    break;
  }
  return std::nullopt;
}

// Busy is reported as a denial, and Unavailable falls through to HubOffline.
SyncErrorCode hub_change_error(HubChangeFailure failure) {
  switch (failure) {
  case HubChangeFailure::Denied:
  case HubChangeFailure::Busy:
    return SyncErrorCode::HubChangeDenied;
  case HubChangeFailure::Timeout:
    return SyncErrorCode::HubChangeTimeout;
  case HubChangeFailure::Unavailable:
    break;
  }
  return SyncErrorCode::HubOffline;
}

// Logging comes before the change, so event_line sees the phase the event arrived in and not the
// one it brings.
std::vector<WorkerAction> apply_session_event(LiveSyncState& live, const ServiceEvent& event, UtcClockTime now) {
  Actions actions;
  // The directory and a repeated hello decide their own lines; every other kind logs first.
  if (!std::holds_alternative<DirectoryUpdated>(event) && !std::holds_alternative<PeerHello>(event))
    if (const auto line = event_line(event, live.phase, live.this_device))
      record_log_line(live, now, *line);

  std::visit(Overload{
                 [&](const PhaseChanged& e) { apply_phase(live, e, now, actions); },
                 [&](const PairingStep& e) { apply_pairing(live, e, actions); },
                 [&](const HubChangeStep& e) { apply_hub_change(live, e); },
                 [&](const StartedOverBy& e) { apply_started_over(live, e, now, actions); },
                 [&](const ChangesApplied& e) {
                   live.last_sync_at = now;
                   actions.push_back({WorkerAction::ReadChanges{e.summary}});
                 },
                 [&](const DirectoryUpdated& e) { apply_directory(live, e, now, actions); },
                 [&](const ClientError& e) { apply_client_error(live, e); },
                 [](const FrameDropped&) {},
                 [&](const PeerHello& e) { apply_hello(live, e, now, actions); },
                 [&](const PeerSynced& e) { apply_synced(live, e, now, actions); },
                 [&](const ClockOffset& e) { live.clock_offset_ms = e.ms; },
                 [&](const KeyEpoch& e) { apply_key_epoch(live, e, actions); },
                 [&](const PeerNeedsUpdate& e) { live.update_from = e.device; },
                 [&](const ConnectionClosed& e) {
                   // A close without a reason is stored with the word made from an empty text.
                   live.last_close = LastClose{.code = e.code, .reason = short_peer_word(e.reason.value_or(""))};
                 },
                 [](const Retrying&) {},
                 [&](const ClientStopped& e) {
                   // Clearing the phase lets the next client's first Pending count as a new step
                   // and ask for pairing again. The device list and its facts stay.
                   live.phase.reset();
                   live.pairing.reset();
                   live.hub_change.reset();
                   live.online.clear();
                   // A plain shutdown leaves no hold, while any other reason is kept as one.
                   live.hold = e.reason == StopReason::Shutdown ? std::nullopt : std::optional(e.reason);
                 },
             },
             event);
  return actions;
}

} // namespace tessalytack::sync_service
