/*
 * Drives the parts of the sync worker that decide without doing: folding a reported event into the
 * live record, choosing the words of log lines, and timing when local changes ask for a sync.
 * apply_session_event() alters the LiveSyncState it is given, may add a line to recent_lines and
 * returns the actions left for its caller; a table of cases checks all three results. Time is
 * passed in as an argument, so fixed time points take the place of waiting. ChangeWatch is stepped
 * the same way, from counters and times, and answers whether to ask now.
 */
#include "sync_service/apply_event.hpp"
#include "sync_service/change_watch.hpp"
#include "sync_service/event_log_lines.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace tessalytack::sync_service {
namespace {

using namespace std::chrono_literals;
using A = WorkerAction;
using Kind = ConnectionPhase::Kind;

// Log lines name a device by the first eight characters of its id, as in aaaaaaaa for the hub and
// 0f1e2d3c for the peer, so the three ids have to differ there.
const Uuid kThis = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kHub = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kPeer = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");
const UtcClockTime kNow = UtcClockTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min);

sync::DeviceInfo device(const Uuid& id, std::string name, sync::DeviceStatus status) {
  return {.id = id, .name = std::move(name), .key = {}, .status = status, .last_seen = 0};
}

// An empty ring gives nullopt, which is how a case states that its event must leave no line.
std::optional<std::string> last_line(const LiveSyncState& live) {
  if (live.recent_lines.empty())
    return std::nullopt;
  // Each entry is "stamp text"; the stamp is 20 characters.
  return live.recent_lines.back().substr(21);
}

// The id has to be set because events are judged by it: a hello from kThis is ignored, and a
// directory is searched for this device's own status.
LiveSyncState running() {
  LiveSyncState live;
  live.this_device = kThis;
  return live;
}

// One row of the table: before prepares a fresh record, the event is applied, then the returned
// actions, the newest line and, through after, the record itself are checked. after takes the
// record as const, so a check cannot alter what it reads.
struct EventCase {
  const char* name;
  std::function<void(LiveSyncState&)> before;
  ServiceEvent event;
  std::vector<WorkerAction> actions;
  std::optional<std::string> line;
  std::function<void(const LiveSyncState&)> after;
};

void nothing(LiveSyncState&) {}

PairingView pairing_with(const Uuid& peer) {
  PairingView view;
  view.peer = peer.text();
  return view;
}
void no_check(const LiveSyncState&) {}

ConnectionPhase phase(Kind kind, std::uint64_t done = 0, std::uint64_t total = 0) {
  return {.kind = kind, .done = done, .total = total};
}

// One case at least for each of the kinds a client reports, with the Part's edge cases.
TEST(SyncWorkerEvents, EachEventFoldsIntoTheLiveRecord) {
  // Shared by several rows. One device is active, so known becomes the hub alone. Rows that also
  // set the phase to Pending get PairWithHub unless a refusal holds it back; with no phase set,
  // the same directory does not ask to pair.
  const DirectoryUpdated directory{
      kHub,
      {device(kHub, "Hub", sync::DeviceStatus::active), device(kThis, "Desk", sync::DeviceStatus::pending)},
      {kHub}};
  // Two limits are easy to miss among the errors. A NotAllowed text is cut to 32 characters, so
  // "only the hub removes devices, says" ends at "sa". A relay word has to match as a whole:
  // "unavailable" gives StartOverUnavailable, while "unavailable: connection refused" sets no
  // error.
  const EventCase cases[] = {
      {"connecting to syncing", nothing, PhaseChanged{phase(Kind::Syncing, 0, 400)}, {}, "phase Syncing (about 400 changes)",
       [](const LiveSyncState& l) { EXPECT_EQ(l.phase->total, 400u); }},
      {"syncing progress leaves no line", [](LiveSyncState& l) { l.phase = phase(Kind::Syncing, 0, 400); },
       PhaseChanged{phase(Kind::Syncing, 100, 400)}, {}, std::nullopt,
       [](const LiveSyncState& l) { EXPECT_EQ(l.phase->done, 100u); }},
      {"a completed sync writes the settings",
       [](LiveSyncState& l) { l.phase = phase(Kind::Syncing, 4, 4); },
       PhaseChanged{phase(Kind::Online)},
       {{A::WriteSettings{}}},
       "phase Online",
       [](const LiveSyncState& l) {
         // Going from Syncing to Online counts as a completed sync and sets both times to kNow,
         // while the writing itself is left to the returned WriteSettings.
         EXPECT_EQ(l.last_sync_at, kNow);
         EXPECT_EQ(l.settings_written_at, kNow);
       }},
      {"a completed sync 30 s after the last write keeps the file",
       [](LiveSyncState& l) {
         l.phase = phase(Kind::Syncing, 4, 4);
         // 30 s is too soon for another write, so last_sync_at moves on in memory while no action
         // is returned.
         l.settings_written_at = kNow - 30s;
       },
       PhaseChanged{phase(Kind::Online)}, {}, "phase Online",
       [](const LiveSyncState& l) { EXPECT_EQ(l.last_sync_at, kNow); }},
      {"pending asks to pair", [](LiveSyncState& l) { l.just_paired = true; }, PhaseChanged{phase(Kind::Pending)},
       {{A::PairWithHub{}}}, "phase Pending", [](const LiveSyncState& l) { EXPECT_TRUE(l.just_paired); }},
      {"paused", [](LiveSyncState& l) { l.just_paired = true; },
       PhaseChanged{{.kind = Kind::Paused, .reason = PauseCause::ClockSkew}}, {}, "phase Paused { reason: ClockSkew }",
       [](const LiveSyncState& l) { EXPECT_FALSE(l.just_paired); }},
      {"waiting for the hub", [](LiveSyncState& l) { l.error = SyncErrorCode::HubOffline; },
       PairingStep{PairingStep::WaitingForHub{kHub, "Hub"}}, {}, "pairing: waiting for the hub",
       [](const LiveSyncState& l) {
         // The asking side has no code to show yet, hence the nullopt at the end; a new attempt
         // also clears the error that was set before.
         EXPECT_EQ(l.pairing, (PairingView{PairingRole::Asking, kHub.text(), "Hub", std::nullopt}));
         EXPECT_EQ(l.error, std::nullopt);
       }},
      {"code shown", nothing, PairingStep{PairingStep::CodeShown{kPeer, "Laptop", "123456", PairingRole::Hub}}, {},
       "pairing: code shown (Hub)",
       [](const LiveSyncState& l) { EXPECT_EQ(l.pairing->code, "123456"); }},
      {"paired", [](LiveSyncState& l) { l.pairing = PairingView{}; }, PairingStep{PairingStep::Paired{kHub}}, {},
       "pairing: paired aaaaaaaa",
       [](const LiveSyncState& l) {
         // Paired ends the view and raises just_paired, which the pending row above leaves
         // standing and the paused row takes back.
         EXPECT_FALSE(l.pairing);
         EXPECT_TRUE(l.just_paired);
       }},
      {"asked again by the peer", [](LiveSyncState& l) { l.pairing = pairing_with(kPeer); },
       PairingStep{PairingStep::AskedAgain{kPeer}}, {}, "pairing: 0f1e2d3c asked again",
       [](const LiveSyncState& l) { EXPECT_FALSE(l.pairing); }},
      {"asked again by another", [](LiveSyncState& l) { l.pairing = pairing_with(kHub); },
       PairingStep{PairingStep::AskedAgain{kPeer}}, {}, "pairing: 0f1e2d3c asked again",
       [](const LiveSyncState& l) { EXPECT_TRUE(l.pairing); }},
      {"busy while rejoining keeps rejoining", [](LiveSyncState& l) { l.rejoining = true; },
       PairingStep{PairingStep::Failed{kHub, {sync::PairFailure::Busy, false}}}, {}, "pairing: failed with aaaaaaaa: Busy",
       [](const LiveSyncState& l) {
         // A busy hub may answer later, so rejoining stays on; Rejected in the next row ends it
         // and asks for the settings to be written.
         EXPECT_TRUE(l.rejoining);
         EXPECT_EQ(l.error, SyncErrorCode::PairingBusy);
       }},
      {"rejected while rejoining ends it", [](LiveSyncState& l) { l.rejoining = true; },
       PairingStep{PairingStep::Failed{kHub, {sync::PairFailure::Rejected, false}}}, {{A::WriteSettings{}}},
       "pairing: failed with aaaaaaaa: Rejected",
       [](const LiveSyncState& l) {
         EXPECT_FALSE(l.rejoining);
         EXPECT_EQ(l.error, SyncErrorCode::PairingRejected);
       }},
      {"the hub needs an update", nothing,
       PairingStep{PairingStep::Failed{kHub, {sync::PairFailure::UpdateNeeded, true}}}, {},
       "pairing: failed with aaaaaaaa: UpdateNeeded { hub: true }",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::PairingHubUpdateNeeded); }},
      {"disconnected keeps the error", [](LiveSyncState& l) { l.error = SyncErrorCode::KeyLost; },
       PairingStep{PairingStep::Failed{kHub, {sync::PairFailure::Disconnected, false}}}, {},
       "pairing: failed with aaaaaaaa: Disconnected",
       [](const LiveSyncState& l) {
         // A lost connection does not replace an error already shown. The failure is still
         // recorded, as last_pair_failure can keep a later directory from asking to pair again.
         EXPECT_EQ(l.error, SyncErrorCode::KeyLost);
         EXPECT_EQ(l.last_pair_failure, sync::PairFailure::Disconnected);
       }},
      {"hub change asked", nothing, HubChangeStep{HubChangeStep::Waiting{kHub, "Hub"}}, {},
       "hub change: waiting for the hub",
       [](const LiveSyncState& l) { EXPECT_EQ(l.hub_change, (HubChangeView{kHub.text(), "Hub", false})); }},
      {"hub change asked of us", nothing, HubChangeStep{HubChangeStep::AskedBy{kPeer, "Laptop"}}, {},
       "hub change: asked by 0f1e2d3c",
       [](const LiveSyncState& l) { EXPECT_TRUE(l.hub_change->asked_by_other); }},
      {"hub change settled", [](LiveSyncState& l) { l.hub_change = HubChangeView{}; },
       HubChangeStep{HubChangeStep::Settled{kPeer}}, {}, "hub change: settled with 0f1e2d3c",
       [](const LiveSyncState& l) { EXPECT_FALSE(l.hub_change); }},
      {"hub busy denies", [](LiveSyncState& l) { l.hub_change = HubChangeView{}; },
       HubChangeStep{HubChangeStep::Failed{kHub, HubChangeFailure::Busy}}, {}, "hub change: failed with aaaaaaaa: Busy",
       [](const LiveSyncState& l) {
         EXPECT_FALSE(l.hub_change);
         EXPECT_EQ(l.error, SyncErrorCode::HubChangeDenied);
       }},
      {"started over", nothing, StartedOverBy{{kHub, 1'714'555'800'000, 4}, "Hub"}, {{A::WriteNotices{}}},
       "started over by aaaaaaaa to epoch 4",
       [](const LiveSyncState& l) {
         ASSERT_EQ(l.notices.list.size(), 1u);
         const auto& notice = std::get<StartedOver>(l.notices.list[0]);
         // The id is built from the epoch, 4, and that epoch is recorded. The next row starts with
         // 4 recorded and gets another event for it: no second notice, and nothing to write.
         EXPECT_EQ(notice.id, "started-over-4");
         EXPECT_EQ(records::format_instant(notice.at.at), "2024-05-01T09:30:00Z");
         EXPECT_EQ(l.notices.started_over_epoch, 4u);
       }},
      {"started over to the recorded epoch", [](LiveSyncState& l) { l.notices.started_over_epoch = 4; },
       StartedOverBy{{kHub, 0, 4}, "Hub"}, {}, "started over by aaaaaaaa to epoch 4",
       [](const LiveSyncState& l) { EXPECT_TRUE(l.notices.list.empty()); }},
      {"changes applied", nothing, ChangesApplied{{{1, 2}, {}, false, false}},
       {{A::ReadChanges{{{1, 2}, {}, false, false}}}}, std::nullopt,
       [](const LiveSyncState& l) { EXPECT_EQ(l.last_sync_at, kNow); }},
      {"a directory while nothing is known", [](LiveSyncState& l) { l.phase = phase(Kind::Pending); }, directory,
       {{A::WriteNotices{}}, {A::PairWithHub{}}}, "directory: 1 active, 1 pending, 0 removed, 1 online, hub aaaaaaaa, this device Pending",
       [](const LiveSyncState& l) {
         // known is unset here, which differs from an empty list: a first directory records who is
         // active without a notice, or joining would announce the devices already there. This
         // device is pending, so known gets the hub alone. The pending phase then adds PairWithHub
         // after the write.
         EXPECT_TRUE(l.notices.list.empty());
         EXPECT_EQ(l.notices.known, std::vector<Uuid>{kHub});
         EXPECT_EQ(l.hub, kHub);
       }},
      {"no pairing after a refusal", [](LiveSyncState& l) {
         l.phase = phase(Kind::Pending);
         l.notices.known = std::vector<Uuid>{kHub};
         // known already matches the directory, so there is nothing to write, and the refusal
         // holds back the PairWithHub that the pending phase brought in the row before.
         l.last_pair_failure = sync::PairFailure::Rejected;
       },
       directory, {}, "directory: 1 active, 1 pending, 0 removed, 1 online, hub aaaaaaaa, this device Pending", no_check},
      {"a newly active device is noticed once",
       [](LiveSyncState& l) { l.notices.known = std::vector<Uuid>{kHub}; },
       DirectoryUpdated{kHub,
                        {device(kHub, "Hub", sync::DeviceStatus::active), device(kThis, "Desk", sync::DeviceStatus::active),
                         device(kPeer, "Laptop", sync::DeviceStatus::active)},
                        {}},
       {{A::WriteNotices{}}}, "directory: 3 active, 0 pending, 0 removed, 0 online, hub aaaaaaaa, this device Active",
       [](const LiveSyncState& l) {
         // Two active devices are missing from known, this one and the laptop, but a device is not
         // announced to itself, so one notice results. by_name comes from the hub's entry.
         ASSERT_EQ(l.notices.list.size(), 1u);
         const auto& added = std::get<DeviceAdded>(l.notices.list[0]);
         EXPECT_EQ(added.id, "device-added-" + kPeer.text());
         EXPECT_EQ(added.by_name, "Hub");
       }},
      {"the hub notices nobody",
       [](LiveSyncState& l) {
         l.this_device = kHub;
         // Set but empty, so this is not a first directory; no notice comes because this device is
         // the hub. The write is still asked for.
         l.notices.known = std::vector<Uuid>{};
       },
       DirectoryUpdated{kHub, {device(kHub, "Hub", sync::DeviceStatus::active), device(kPeer, "Laptop", sync::DeviceStatus::active)}, {}},
       {{A::WriteNotices{}}}, "directory: 2 active, 0 pending, 0 removed, 0 online, hub aaaaaaaa, this device Active",
       [](const LiveSyncState& l) { EXPECT_TRUE(l.notices.list.empty()); }},
      {"the same directory again logs nothing",
       [&](LiveSyncState& l) {
         l.notices.known = std::vector<Uuid>{kHub};
         // Made with the function that words the line, so this row holds when the wording changes.
         // A line equal to the last one is not recorded again.
         l.last_directory_line = directory_line(directory, kThis);
       },
       directory, {}, std::nullopt, no_check},
      {"facts of removed devices go",
       [](LiveSyncState& l) {
         l.notices.known = std::vector<Uuid>{kHub};
         // The peer is not in the directory, so its facts go and a write is asked for; the hub's
         // facts stay.
         l.device_facts[kPeer] = PeerFacts{};
         l.device_facts[kHub] = PeerFacts{};
       },
       directory, {{A::WriteDeviceFacts{}}}, "directory: 1 active, 1 pending, 0 removed, 1 online, hub aaaaaaaa, this device Pending",
       [](const LiveSyncState& l) { EXPECT_EQ(l.device_facts.size(), 1u); }},
      {"rejoining and this device is the hub",
       [](LiveSyncState& l) {
         l.this_device = kHub;
         l.notices.known = std::vector<Uuid>{};
         // Rejoining waits for a library from the hub, but here this device is itself the hub, so
         // there is none to receive and rejoining ends.
         l.rejoining = true;
       },
       DirectoryUpdated{kHub, {device(kHub, "Hub", sync::DeviceStatus::active)}, {kHub}}, {{A::WriteSettings{}}},
       "started over while joining: no library to receive", [](const LiveSyncState& l) { EXPECT_FALSE(l.rejoining); }},
      {"relay refused", nothing, ClientError{ClientError::Relay{"forbidden"}}, {}, "error: relay forbidden",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::RelayRefused); }},
      {"relay unavailable", nothing, ClientError{ClientError::Relay{"unavailable"}}, {}, "error: relay unavailable",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::StartOverUnavailable); }},
      {"stale sign-in", nothing, ClientError{ClientError::Relay{"stale_sign_in"}}, {}, "error: relay stale_sign_in",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::StaleSignIn); }},
      {"unavailable with more text", nothing, ClientError{ClientError::Relay{"unavailable: connection refused"}}, {},
       "error: connect: refused", [](const LiveSyncState& l) { EXPECT_EQ(l.error, std::nullopt); }},
      {"library failed", nothing, ClientError{ClientError::LibraryFailed{}}, {}, "error: library failed",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::LibraryFailed); }},
      {"peer busy", nothing, ClientError{ClientError::Peer{kPeer, sync::WireErrorCode::busy}}, {}, "error: peer 0f1e2d3c Busy",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::PeerError); }},
      {"peer clock skew", nothing, ClientError{ClientError::Peer{kPeer, sync::WireErrorCode::clock_skew}}, {},
       "error: peer 0f1e2d3c ClockSkew", [](const LiveSyncState& l) { EXPECT_EQ(l.error, std::nullopt); }},
      {"untrusted hub", nothing, ClientError{ClientError::UntrustedHub{kHub}}, {}, "error: untrusted hub aaaaaaaa",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::UntrustedHub); }},
      {"not allowed", nothing, ClientError{ClientError::NotAllowed{"only the hub removes devices, says\nthe hub"}}, {},
       "error: not allowed: only the hub removes devices, sa",
       [](const LiveSyncState& l) { EXPECT_EQ(l.error, SyncErrorCode::NotAllowed); }},
      {"frame dropped", nothing, FrameDropped{kPeer, FrameDropReason::BadSignature}, {},
       "dropped a frame from 0f1e2d3c: BadSignature", no_check},
      {"hello", nothing, PeerHello{kPeer, "linux", "1.4.0-beta.2"}, {{A::WriteDeviceFacts{}}},
       "hello from 0f1e2d3c: linux 1.4.0-beta.2",
       [](const LiveSyncState& l) { EXPECT_EQ(l.device_facts.at(kPeer).platform, "linux"); }},
      {"hello with odd words", nothing, PeerHello{kPeer, "Linux", "1.4 (beta)"}, {{A::WriteDeviceFacts{}}},
       "hello from 0f1e2d3c: other other", no_check},
      {"hello repeated", [](LiveSyncState& l) { l.device_facts[kPeer] = PeerFacts{"linux", "1.4.0", std::nullopt}; },
       PeerHello{kPeer, "linux", "1.4.0"}, {}, std::nullopt, no_check},
      {"hello from this device", nothing, PeerHello{kThis, "linux", "1.4.0"}, {}, std::nullopt,
       [](const LiveSyncState& l) { EXPECT_TRUE(l.device_facts.empty()); }},
      {"synced", nothing, PeerSynced{kPeer}, {{A::WriteDeviceFacts{}}}, std::nullopt,
       [](const LiveSyncState& l) { EXPECT_TRUE(l.device_facts.at(kPeer).last_sync_at); }},
      {"offset", nothing, ClockOffset{-40}, {}, std::nullopt,
       [](const LiveSyncState& l) { EXPECT_EQ(l.clock_offset_ms, -40); }},
      {"key epoch clears a lost key", [](LiveSyncState& l) { l.error = SyncErrorCode::KeyLost; }, KeyEpoch{3u}, {},
       "key epoch Some(3)",
       [](const LiveSyncState& l) {
         EXPECT_EQ(l.error, std::nullopt);
         EXPECT_EQ(l.key_epoch, 3u);
       }},
      {"a new epoch while rejoining",
       [](LiveSyncState& l) {
         l.rejoining = true;
         l.key_epoch = 2;
         l.last_sync_at = kNow;
       },
       KeyEpoch{3u}, {{A::WriteSettings{}}}, "key epoch Some(3)",
       [](const LiveSyncState& l) {
         // The step from epoch 2 to 3 ends rejoining, and the time of the last sync, set before
         // the new epoch, is forgotten.
         EXPECT_FALSE(l.rejoining);
         EXPECT_FALSE(l.last_sync_at);
       }},
      {"no key", [](LiveSyncState& l) { l.key_epoch = 3; }, KeyEpoch{std::nullopt}, {}, "key epoch None",
       [](const LiveSyncState& l) { EXPECT_FALSE(l.key_epoch); }},
      {"update needed", nothing, PeerNeedsUpdate{kPeer}, {}, "update needed for 0f1e2d3c",
       [](const LiveSyncState& l) { EXPECT_EQ(l.update_from, kPeer); }},
      {"update needed of nobody", [](LiveSyncState& l) { l.update_from = kPeer; }, PeerNeedsUpdate{std::nullopt}, {},
       std::nullopt, [](const LiveSyncState& l) { EXPECT_FALSE(l.update_from); }},
      {"closed for the device limit", nothing, ConnectionClosed{4008, "device_limit"}, {}, "closed: 4008 device_limit",
       [](const LiveSyncState& l) { EXPECT_EQ(l.last_close, (LastClose{4008, "device_limit"})); }},
      {"closed with a long reason", nothing, ConnectionClosed{1000, std::string(33, 'a')}, {}, "closed: 1000 other",
       no_check},
      {"closed with a spaced reason", nothing, ConnectionClosed{1000, "going away"}, {}, "closed: 1000 other", no_check},
      {"closed without code or reason", nothing, ConnectionClosed{}, {}, "closed: none ", no_check},
      {"retrying", nothing, Retrying{5}, {}, "retrying in 5 s", no_check},
      {"stopped signed out",
       [](LiveSyncState& l) {
         // Filled in so that the checks can show phase, pairing and online list emptied by the
         // stop. Auth stays as the hold; Shutdown in the next row leaves none.
         l.phase = phase(Kind::Online);
         l.online = {kHub};
         l.pairing = PairingView{};
       },
       ClientStopped{StopReason::Auth}, {}, "stopped: Auth",
       [](const LiveSyncState& l) {
         EXPECT_EQ(l.hold, StopReason::Auth);
         EXPECT_FALSE(l.phase);
         EXPECT_FALSE(l.pairing);
         EXPECT_TRUE(l.online.empty());
       }},
      {"stopped for shutdown holds nothing", nothing, ClientStopped{StopReason::Shutdown}, {}, "stopped: Shutdown",
       [](const LiveSyncState& l) { EXPECT_FALSE(l.hold); }},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from its own record, so no row depends on the one before it.
    LiveSyncState live = running();
    c.before(live);
    const auto actions = apply_session_event(live, c.event, kNow);
    // Compared as a list, so order counts: the first directory asks for WriteNotices before
    // PairWithHub.
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(last_line(live), c.line);
    c.after(live);
  }
}

TEST(SyncWorkerEvents, PeerSyncedWritesTheFactsOnceAMinute) {
  LiveSyncState live = running();
  std::size_t writes = 0;
  // Ten events from 0 to 45 s give one write, for the first of them. The check below shows that at
  // exactly 60 s the next write is due, so the limit itself counts as elapsed.
  for (int i = 0; i < 10; ++i)
    writes += apply_session_event(live, PeerSynced{kPeer}, kNow + i * 5s).size();
  EXPECT_EQ(writes, 1u);
  EXPECT_EQ(apply_session_event(live, PeerSynced{kPeer}, kNow + 60s).size(), 1u);
}

TEST(SyncWorkerEvents, TheRingKeepsTheLatestForty) {
  LiveSyncState live = running();
  // The 41 lines, for 0 to 40, are one more than fits: the oldest, for 0, is dropped and the front
  // becomes 1.
  for (int i = 0; i < 41; ++i)
    (void)apply_session_event(live, Retrying{static_cast<std::uint64_t>(i)}, kNow);
  ASSERT_EQ(live.recent_lines.size(), kRecentLines);
  EXPECT_EQ(live.recent_lines.front(), "2024-05-01T09:30:00Z retrying in 1 s");
  EXPECT_EQ(live.recent_lines.back(), "2024-05-01T09:30:00Z retrying in 40 s");
}

// 200 ids are still loaded and announced; 201 invalidate the library instead. The third member
// forces that even for one id, while the fourth alone announces no bookmark.
TEST(SyncWorkerEvents, AppliedChangesAreAnnouncedUpToTwoHundred) {
  std::vector<std::int64_t> ids(200);
  std::iota(ids.begin(), ids.end(), 1);
  EXPECT_EQ(bookmark_announcement({ids, {}, false, false}), BookmarkAnnouncement::LoadAndAnnounce);
  ids.push_back(201);
  EXPECT_EQ(bookmark_announcement({ids, {}, false, false}), BookmarkAnnouncement::InvalidateLibrary);
  EXPECT_EQ(bookmark_announcement({{1}, {}, true, false}), BookmarkAnnouncement::InvalidateLibrary);
  EXPECT_EQ(bookmark_announcement({{}, {}, false, true}), BookmarkAnnouncement::None);
  // A feed deletion alone reads the feeds again.
  EXPECT_TRUE(rereads_feeds({{}, {}, false, true}));
  EXPECT_TRUE(rereads_feeds({{}, {kPeer}, false, false}));
  EXPECT_FALSE(rereads_feeds({{1}, {}, false, false}));
}

TEST(SyncWorkerLines, ErrorWords) {
  // Some rows fix order and minimum: "lookup failed: connection refused" is dns, so the lookup
  // wins over the refusal; "http error: 50" lacks a third digit and "the account servic" its last
  // letter, so both fall to other. Case does not matter, as REFUSED shows.
  const std::pair<const char*, const char*> cases[] = {
      {"The Account Changed", "account changed"},
      {"no account credentials", "no credentials"},
      {"the account service: 500", "account service failed"},
      {"the account servic", "other"},
      {"http error: 503 Service Unavailable", "http 503"},
      {"http error: 50", "other"},
      {"TLS handshake failed", "tls"},
      {"bad certificate", "tls"},
      {"lookup failed: connection refused", "dns"},
      {"could not resolve host", "dns"},
      {"Connection REFUSED", "refused"},
      {"operation timed out", "timeout"},
      {"read timeout", "timeout"},
      {"connection reset by peer", "reset"},
      {"broken pipe", "reset"},
      {"unexpected EOF", "reset"},
      {"something else", "other"},
  };
  for (const auto& [text, words] : cases)
    EXPECT_EQ(error_words(text), words) << text;
}

// Text from a peer is reduced to a plain form. short_peer_word() takes up to 32 characters and
// refuses capitals; version_word() allows capitals but no space or bracket. What does not fit
// becomes other as a whole and is not cut.
TEST(SyncWorkerLines, PeerWordsAndVersions) {
  EXPECT_EQ(short_peer_word("linux"), "linux");
  EXPECT_EQ(short_peer_word("Linux"), "other");
  EXPECT_EQ(short_peer_word(std::string(32, 'a')), std::string(32, 'a'));
  EXPECT_EQ(short_peer_word(std::string(33, 'a')), "other");
  EXPECT_EQ(short_peer_word(""), "");
  EXPECT_EQ(version_word("1.4.0-Beta.2"), "1.4.0-Beta.2");
  EXPECT_EQ(version_word("1.4 beta"), "other");
  EXPECT_EQ(version_word("1.4(beta)"), "other");
  EXPECT_EQ(version_word(""), "");
}

// Three edits half a second apart: one request a second after the last; steady edits: one at
// least every five seconds.
TEST(SyncChangeWatch, QuietSecondOrFiveSecondsOfChanges) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start{};
  {
    // The start value equals the first reading, so the early ticks see no change. Edits come at
    // 500, 1000 and 1500 ms; each restarts the quiet second, which ends at 1500 + 1000 = 2500 ms.
    // The ticks after that, up to 4000 ms, ask no more.
    ChangeWatch watch(10);
    std::vector<std::chrono::milliseconds> asked;
    std::int64_t counter = 10;
    for (auto at = 0ms; at <= 4000ms; at += 100ms) {
      if (at == 500ms || at == 1000ms || at == 1500ms)
        ++counter;
      if (watch.tick(counter, start + at))
        asked.push_back(at);
    }
    EXPECT_EQ(asked, std::vector<std::chrono::milliseconds>{2500ms});
  }
  {
    // A change every 500 ms leaves no quiet second, so the five-second limit asks: 500 + 5000 =
    // 5500 ms. The next run starts with the change at 6000 and ends at 11000; the one from 11500
    // is not due before the loop stops at 12000.
    ChangeWatch watch(0);
    std::vector<std::chrono::milliseconds> asked;
    std::int64_t counter = 0;
    for (auto at = 500ms; at <= 12000ms; at += 500ms) {
      ++counter;
      if (watch.tick(counter, start + at))
        asked.push_back(at);
    }
    EXPECT_EQ(asked, (std::vector<std::chrono::milliseconds>{5500ms, 11000ms}));
  }
  {
    // Driven as the watcher drives it: a read at each commit, and a look when due() says.
    const auto drive = [&](std::vector<std::chrono::milliseconds> commits) {
      ChangeWatch watch(0);
      std::vector<std::chrono::milliseconds> asked;
      std::int64_t counter = 0;
      std::size_t next = 0;
      // Goes on after the last commit until due() is empty, so a request still waiting is seen. If
      // due() never emptied, this would not end.
      while (next < commits.size() || watch.due()) {
        const auto due = watch.due();
        // On a tie the commit goes first. At 5500 ms in the steady run commit and deadline meet:
        // the request covers that commit, and the next run starts at 6000. Looking first would
        // start it at 5500 and move the next request to 10500.
        const bool commit = next < commits.size() && (!due || start + commits[next] <= *due);
        const auto at = commit ? commits[next] : std::chrono::duration_cast<std::chrono::milliseconds>(*due - start);
        if (commit) {
          ++counter;
          ++next;
        }
        // A commit brings a fresh counter; a look at a deadline passes nullopt, as nothing but
        // time has moved.
        if (watch.tick(commit ? std::optional<std::int64_t>(counter) : std::nullopt, start + at))
          asked.push_back(at);
      }
      return asked;
    };
    EXPECT_EQ(drive({500ms, 1000ms, 1500ms}), std::vector<std::chrono::milliseconds>{2500ms});
    std::vector<std::chrono::milliseconds> steady;
    for (auto at = 500ms; at <= 12000ms; at += 500ms)
      steady.push_back(at);
    // Unlike the loop above, this drive goes on past the last commit at 12000 ms, so one quiet
    // second later it asks a third time, at 13000.
    EXPECT_EQ(drive(steady), (std::vector<std::chrono::milliseconds>{5500ms, 11000ms, 13000ms}));
  }
  {
    // The first read after a failed start read only sets the counter; a busy pass reads nothing.
    ChangeWatch watch(std::nullopt);
    // 50 becomes the value to compare with and is not taken as a change. 51 is the first change,
    // at 2 s, and needs its quiet second; the look at 3 s has no reading and still asks.
    EXPECT_FALSE(watch.tick(50, start));
    EXPECT_FALSE(watch.tick(std::nullopt, start + 1s));
    EXPECT_FALSE(watch.tick(51, start + 2s));
    EXPECT_TRUE(watch.tick(std::nullopt, start + 3s));
  }
}

} // namespace
} // namespace tessalytack::sync_service
