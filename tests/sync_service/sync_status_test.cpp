/*
 * Checks how the live state of sync and the facts of the app are folded into one JSON status
 * record, and how the bookmarks are counted. The record tests fill a LiveSyncState and a
 * StatusInputs by hand and pass both to build_sync_status(), so they open no library. The full
 * records are compared as text, against pieces that the tests for sync on and sync off share. The
 * fixture at the end works on a real library file, since its count must notice writes made through
 * other connections.
 */
#include "library_state/library_connection.hpp"
#include "offline/library_effects.hpp"
#include "sync_service/sync_status.hpp"

#include "support/fake_clock.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tessalytack::sync_service {
namespace {

using namespace std::chrono_literals;
using events::Json;

const Uuid kThis = *Uuid::parse("11111111-2222-4333-8444-555555555555");
const Uuid kHub = *Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
const Uuid kGone = *Uuid::parse("99999999-8888-4777-8666-555555555555");
// One instant serves as last sync, notice time and start of the fake clock, so
// 2024-05-01T09:30:00Z in the expected texts comes from here whichever field it stands in.
const UtcClockTime kSynced = UtcClockTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h + 30min);

sync::DeviceInfo device(const Uuid& id, std::string name, sync::DeviceStatus status, std::uint64_t seen) {
  return {.id = id, .name = std::move(name), .key = {}, .status = status, .last_seen = seen};
}

// Sync is enabled, available and has its library ready here; a test then closes the one condition
// it is about.
StatusInputs inputs_on() {
  return {.device = kThis,
          .device_name = "Desk",
          .enabled = true,
          .available = true,
          .library_ready = true,
          .bookmarks = 12,
          .app_version = "1.4.0"};
}

// A library of three devices, the hub online, facts known of the hub, a pairing, a hub change,
// an error and one notice: what the page is shown with sync on, and what stays with it off.
LiveSyncState busy_live() {
  LiveSyncState live;
  live.directory = {device(kHub, "Hub", sync::DeviceStatus::active, 10),
                    device(kThis, "Desk", sync::DeviceStatus::active, 20),
                    device(kGone, "Old", sync::DeviceStatus::revoked, 30)};
  // This device is not in the online list, yet the expected text shows it online while sync is on:
  // its own state is not read from this list.
  live.online = {kHub};
  live.hub = kHub;
  live.device_facts[kHub] = PeerFacts{.platform = "linux", .app = "1.3.9", .last_sync_at = std::nullopt};
  live.last_sync_at = kSynced;
  live.phase = ConnectionPhase{.kind = ConnectionPhase::Kind::Online};
  // The peer reuses the id of the revoked device, which the device list leaves out, so in the
  // output that id can come from the pairing alone.
  live.pairing = PairingView{.role = PairingRole::Hub, .peer = kGone.text(), .peer_name = "New", .code = "123456"};
  live.hub_change = HubChangeView{.peer = kHub.text(), .peer_name = "Hub", .asked_by_other = false};
  live.error = SyncErrorCode::PeerError;
  live.clock_offset_ms = -25;
  live.key_epoch = 3;
  add_sync_notice(live.notices, StartedOver{.id = "started-over-3",
                                            .by = kHub,
                                            .by_name = "Hub",
                                            .at = records::Instant{
                                                std::chrono::time_point_cast<values::UtcTime::duration>(kSynced)}});
  return live;
}

// Serves the tests for on and off alike: turning sync off leaves the hub's entry as it was, online
// included. last_sync_at is null because the facts given for the hub hold none.
const std::string kHubView =
    R"({"id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","name":"Hub","online":true,"is_hub":true,)"
    R"("status":"active","last_seen":10,"platform":"linux","app":"1.3.9","last_sync_at":null})";

// Doubled braces are fmt's escape for a single one, and a bool is formatted as true or false,
// which is valid JSON.
std::string this_view(bool online) {
  return fmt::format(R"({{"id":"11111111-2222-4333-8444-555555555555","name":"Desk","online":{},"is_hub":false,)"
                     R"("status":"active","last_seen":20,"platform":"linux","app":"1.4.0",)"
                     R"("last_sync_at":"2024-05-01T09:30:00Z"}})",
                     online);
}

// Comparing the whole dump as text fixes the order of the members as well as their values. The
// directory has three devices but the list two, as the revoked one is left out; the last argument,
// 7, comes out as seq.
TEST(SyncStatusRecord, OnWritesEveryMemberInOrder) {
  const Json status = build_sync_status(busy_live(), inputs_on(), 7);
  const std::string expected =
      R"({"enabled":true,"available":true,"phase":{"state":"online"},"is_hub":false,)"
      R"("hub":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","device":)" +
      this_view(true) + R"(,"devices":[)" + kHubView + "," + this_view(true) +
      R"(],"pairing":{"role":"hub","peer":"99999999-8888-4777-8666-555555555555","peer_name":"New","code":"123456"},)"
      R"("last_sync_at":"2024-05-01T09:30:00Z","error":"peer_error",)"
      R"("hub_change":{"role":"asking","peer":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","peer_name":"Hub"},)"
      R"("notices":[{"kind":"started_over","id":"started-over-3","by":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee",)"
      R"("by_name":"Hub","at":"2024-05-01T09:30:00Z"}],"bookmarks":12,"clock_offset_ms":-25,"update_from":null,)"
      R"("epoch":3,"seq":7})";
  EXPECT_EQ(status.dump(), expected);
}

// Uses the same live state with enabled turned off. Phase, pairing, error, hub change and notices
// are masked in the record although live still holds them; hub, devices, last sync, bookmark
// count, clock offset and epoch stay.
TEST(SyncStatusRecord, OffHidesWhatRunsButKeepsTheDevices) {
  StatusInputs inputs = inputs_on();
  inputs.enabled = false;
  const Json status = build_sync_status(busy_live(), inputs, 8);
  const std::string expected =
      R"({"enabled":false,"available":true,"phase":{"state":"off"},"is_hub":false,)"
      R"("hub":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","device":)" +
      this_view(false) + R"(,"devices":[)" + kHubView + "," + this_view(false) +
      R"(],"pairing":null,"last_sync_at":"2024-05-01T09:30:00Z","error":null,"hub_change":null,"notices":[],)"
      R"("bookmarks":12,"clock_offset_ms":-25,"update_from":null,"epoch":3,"seq":8})";
  EXPECT_EQ(status.dump(), expected);
}

struct PhaseCase {
  // More than a label: the loop compares it with "nobody signed in" to set signed_out, so renaming
  // that row changes what it tests.
  const char* name;
  bool available = true;
  bool library_ready = true;
  std::optional<StopReason> hold;
  std::optional<ConnectionPhase> phase;
  const char* expected;
};

// Rows near the top set several conditions at once to fix which one wins: a missing service beats
// a library that is not ready, that beats a hold, and a hold beats the phase of the connection.
// The Auth row has an online phase and still gives signed_out; a Shutdown hold is the exception
// and lets online through.
TEST(SyncStatusRecord, PhaseFollowsTheFirstRuleThatHolds) {
  using K = ConnectionPhase::Kind;
  const ConnectionPhase online{.kind = K::Online};
  const auto paused = [](PauseCause cause) { return ConnectionPhase{.kind = K::Paused, .reason = cause}; };
  const PhaseCase cases[] = {
      {"no service before the library", false, false, std::nullopt, online,
       R"({"state":"unavailable","reason":"no_service"})"},
      {"library not ready", true, false, StopReason::Auth, online,
       R"({"state":"unavailable","reason":"library_not_ready"})"},
      {"signed out", true, true, StopReason::Auth, online, R"({"state":"paused","reason":"signed_out"})"},
      {"revoked", true, true, StopReason::Revoked, online, R"({"state":"paused","reason":"revoked"})"},
      {"update hold", true, true, StopReason::UpdateNeeded, online, R"({"state":"paused","reason":"update_needed"})"},
      {"device limit", true, true, StopReason::DeviceLimit, online, R"({"state":"paused","reason":"device_limit"})"},
      {"replaced", true, true, StopReason::Replaced, online, R"({"state":"paused","reason":"replaced"})"},
      {"nobody signed in", true, true, std::nullopt, std::nullopt, R"({"state":"paused","reason":"signed_out"})"},
      {"a shutdown hold does not pause", true, true, StopReason::Shutdown, online, R"({"state":"online"})"},
      {"no phase yet", true, true, std::nullopt, std::nullopt, R"({"state":"connecting"})"},
      {"connecting", true, true, std::nullopt, ConnectionPhase{.kind = K::Connecting}, R"({"state":"connecting"})"},
      {"pending", true, true, std::nullopt, ConnectionPhase{.kind = K::Pending}, R"({"state":"pending"})"},
      {"syncing", true, true, std::nullopt, ConnectionPhase{.kind = K::Syncing, .done = 120, .total = 400},
       R"({"state":"syncing","done":120,"total":400})"},
      {"syncing at zero", true, true, std::nullopt, ConnectionPhase{.kind = K::Syncing},
       R"({"state":"syncing","done":0,"total":0})"},
      {"clock skew", true, true, std::nullopt, paused(PauseCause::ClockSkew),
       R"({"state":"paused","reason":"clock_skew"})"},
      {"offline", true, true, std::nullopt, paused(PauseCause::Offline), R"({"state":"paused","reason":"offline"})"},
      {"started over", true, true, std::nullopt, paused(PauseCause::StartedOver),
       R"({"state":"paused","reason":"started_over"})"},
      {"device limit pause", true, true, std::nullopt, paused(PauseCause::DeviceLimit),
       R"({"state":"paused","reason":"device_limit"})"},
      {"revoked pause", true, true, std::nullopt, paused(PauseCause::Revoked),
       R"({"state":"paused","reason":"revoked"})"},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.name);
    LiveSyncState live;
    // Without this flag the row has the same inputs as "no phase yet" and would give connecting.
    live.signed_out = std::string_view(c.name) == "nobody signed in";
    live.hold = c.hold;
    live.phase = c.phase;
    StatusInputs inputs = inputs_on();
    inputs.available = c.available;
    inputs.library_ready = c.library_ready;
    EXPECT_EQ(build_sync_status(live, inputs, 1)["phase"].dump(), c.expected);
  }
}

TEST(SyncStatusRecord, UpdateFromOnlyWhileTheConnectionPausesForIt) {
  LiveSyncState live;
  // Stays set through all three checks, so the nulls below come from the pause rule and not from a
  // missing device.
  live.update_from = kHub;
  live.phase = ConnectionPhase{.kind = ConnectionPhase::Kind::Paused, .reason = PauseCause::UpdateNeeded};
  EXPECT_EQ(build_sync_status(live, inputs_on(), 1)["update_from"], kHub.text());
  // A stop for an update is the hold's pause, which names no device.
  live.hold = StopReason::UpdateNeeded;
  EXPECT_EQ(build_sync_status(live, inputs_on(), 1)["update_from"], nullptr);
  // Cleared first, or the hold would go on deciding the phase and the last check would not reach
  // the online case.
  live.hold.reset();
  live.phase = ConnectionPhase{.kind = ConnectionPhase::Kind::Online};
  EXPECT_EQ(build_sync_status(live, inputs_on(), 1)["update_from"], nullptr);
}

TEST(SyncStatusRecord, ThisDeviceUnlistedOrRevoked) {
  LiveSyncState live;
  live.directory = {device(kHub, "Hub", sync::DeviceStatus::active, 10)};
  live.phase = ConnectionPhase{.kind = ConnectionPhase::Kind::Online};
  StatusInputs inputs = inputs_on();
  // A line feed and a DEL character, which the expected text drops to give 1.4.0-beta. The hyphen
  // ends the hex escape; a hex digit straight after 7f would be read as part of it.
  inputs.app_version = "1.4.0\n\x7f-beta";
  Json status = build_sync_status(live, inputs, 1);
  // A device missing from the directory still gets its own entry: the name comes from the inputs,
  // last_seen is null, and it counts as offline although the phase is online.
  EXPECT_EQ(status["device"].dump(), R"({"id":"11111111-2222-4333-8444-555555555555","name":"Desk","online":false,)"
                                     R"("is_hub":false,"status":"unregistered","last_seen":null,"platform":"linux",)"
                                     R"("app":"1.4.0-beta","last_sync_at":null})");
  ASSERT_EQ(status["devices"].size(), 1u);
  EXPECT_EQ(status["devices"][0]["id"], kHub.text());
  // The hub has no facts yet.
  EXPECT_EQ(status["devices"][0]["platform"], nullptr);

  // Now listed, but revoked: the device's own entry takes its status from the directory, while the
  // list of devices still leaves it out.
  live.directory.push_back(device(kThis, "Desk", sync::DeviceStatus::revoked, 5));
  status = build_sync_status(live, inputs, 2);
  EXPECT_EQ(status["device"]["status"], "revoked");
  EXPECT_EQ(status["devices"].size(), 1u);
}

TEST(SyncStatusRecord, SequenceStartsFromTheClockAndCountsOne) {
  const std::uint64_t first = next_status_seq(kSynced);
  // The counter is shared by the calls, so an hour more on the clock moves it by one.
  const std::uint64_t second = next_status_seq(kSynced + 1h);
  EXPECT_EQ(second, first + 1);
  // For kSynced the bound is 1714555800000 ms times 1000 plus 1, or 1714555800000001. It is a
  // lower bound because an earlier call in the same process may already have moved the counter on.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(kSynced.time_since_epoch()).count();
  // The seed counts only once, whichever clock a later caller reads.
  EXPECT_GE(first, static_cast<std::uint64_t>(millis) * 1000 + 1);
}

TEST(SyncStatusRecord, ErrorTextsInTheirOrder) {
  EXPECT_EQ(sync_error_text(SyncErrorCode::PairingRejected), "pairing_rejected");
  EXPECT_EQ(sync_error_text(SyncErrorCode::PairingHubUpdateNeeded), "pairing_hub_update_needed");
  EXPECT_EQ(sync_error_text(SyncErrorCode::StartOverUnavailable), "start_over_unavailable");
  EXPECT_EQ(sync_error_text(SyncErrorCode::KeyLost), "key_lost");
  EXPECT_EQ(phase_diagnostic({.kind = ConnectionPhase::Kind::Syncing, .done = 120, .total = 400}),
            "Syncing { done: 120, total: 400 }");
  EXPECT_EQ(phase_diagnostic({.kind = ConnectionPhase::Kind::Paused, .reason = PauseCause::ClockSkew}),
            "Paused { reason: ClockSkew }");
}

class SyncStatusCount : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = library_db::db_state_new(tessalytack::testing::open_fresh_library(dir_ / "tessalytack.db"),
                                   std::make_shared<offline::LibraryEffects>(),
                                   tessalytack::testing::test_runtime().make_serial());
    state_ = init_sync(dir_ / "tessalytack.db", clock_, "1.4.0");
  }
  void add_bookmark(db::Connection& connection, int id) {
    MUST(connection.execute_batch(fmt::format(
        "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES ('b{0}', "
        "'https://a.example/{0}', 'A', 'a.example', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
        id)));
  }

  // Members are destroyed in reverse order, so state_ lets go before the clock and the folder it
  // was made with.
  tessalytack::testing::TempDir dir_;
  tessalytack::testing::FakeClock clock_{kSynced};
  std::shared_ptr<library_db::DbState> db_;
  std::shared_ptr<SyncState> state_;
};

TEST_F(SyncStatusCount, CountsAgainOnlyAfterAWriteFromAnyConnection) {
  EXPECT_EQ(state_->live_bookmark_count(nullptr), std::nullopt);
  // Taken as the starting point and not assumed to be 0; the later checks add to it.
  const auto first = state_->live_bookmark_count(db_.get());
  ASSERT_TRUE(first);
  {
    auto held = MUST(db_->conn());
    add_bookmark(*held, 9001);
  }
  EXPECT_EQ(state_->live_bookmark_count(db_.get()), *first + 1);
  // An unchanged library answers the count kept.
  const auto cached = state_->cached_count();
  ASSERT_TRUE(cached);
  EXPECT_EQ(state_->live_bookmark_count(db_.get()), cached->count);

  // Opened beside db_, so the write does not pass through db_ at all and the count has to notice
  // it from the library itself.
  auto other = MUST(library_state::open_library_connection(dir_ / "tessalytack.db", db::OpenMode::ReadWrite));
  add_bookmark(other, 9002);
  EXPECT_EQ(state_->live_bookmark_count(db_.get()), *first + 2);
}

} // namespace
} // namespace tessalytack::sync_service
