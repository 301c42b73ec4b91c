// The sync commands through the program's dispatcher and table: turning sync on and off with
// every failure the page can meet, the device requests handed to a running client (a stand-in
// that records them), the notices and the status.
#include "account/session.hpp"
#include "base/files.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/replica.hpp"
#include "sync_service/account_view.hpp"
#include "sync_service/client_events.hpp"
#include "sync_service/identity.hpp"
#include "sync_service/start_over.hpp"
#include "sync_service/sync_report.hpp"
#include "sync_service/sync_state.hpp"
#include "sync_service/sync_status.hpp"

#include "commands/sync/sync_commands.hpp"
#include "support/command_library.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/must.hpp"
#include "support/no_window.hpp"
#include "support/temp_env.hpp"
#include "sync/protocol/control.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <gmock/gmock.h>

namespace tessalytack::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync_service::LiveSyncState;
using sync_service::SyncState;
using ::testing::HasSubstr;

// Runs each sync command by name through the dispatcher and checks three things: the answer, the
// files left in the library folder and the "sync-status" events sent. A shared fixture holds the
// sync state, a fake clock and a recording client, so no real connection is needed to see what a
// command would send. Tests seed the live state directly, call a command, then read memory and
// disk back. Events are drained by counting them, so a test must empty the sink before the step it
// measures. A derived fixture adds a signed-in account for starting over, and the last tests cover
// the report, address and answer helpers as well as the account endpoint.
const UtcClockTime kStart = UtcClockTime(std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 9h);
// The other device in these tests. The report shortens it to its first eight digits, "0f1e2d3c".
const sync::Uuid kOther = *sync::Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");

// The account service's answer to a code check or a renewal: a new session for "a@b.c".
testing::HttpResponse session_answer(const std::string& access_token) {
  // The refresh token changes to "r2" and the lifetime is 3600 seconds, so a session taken from
  // this answer differs from the stored one in both tokens.
  return testing::HttpResponse{.status = 200,
                               .body = Json{{"access_token", access_token},
                                            {"refresh_token", "r2"},
                                            {"expires_in", 3600},
                                            {"user", {{"email", "a@b.c"}}}}
                                           .dump()};
}

// Has the same two members as error_of returns, so the two can be compared whole.
Json failure(std::string_view code, std::string_view message) { return Json{{"code", code}, {"message", message}}; }

// Fixture for the commands that need a library. The commands find the sync state and the context
// through states_, and the tests change the same objects through sync_ and context_, so a change
// made in a test is seen by the next call.
class SyncCommands : public testing::CommandLibrary, public ::testing::Test {
protected:
  // Members are initialised before this body runs, so both pointers are already filled when they
  // are registered.
  SyncCommands() {
    states_.manage(sync_);
    states_.manage(context_);
  }

  // Without arguments the command gets an empty object, not null.
  CallAnswer call(const char* name, const Json& args = Json::object()) { return call_command(dispatcher_, name, args); }
  // The account state of this library's folder, its service at `base`.
  std::shared_ptr<account::AccountState> account_at(const std::string& base) {
    // Uses the fixture's fake clock, so session expiry times in the tests have to be counted from
    // kStart and not from the real time.
    return std::make_shared<account::AccountState>(
        dir_ / "account.json",
        account::ServiceClient(testing::test_runtime().transfers(),
                               account::ServiceSettings{.base = base, .key = "k", .version = "1", .authority = ""}),
        clock_);
  }
  // Keeps just the code and the message. A "detail" member is dropped here, so a test that cares
  // about it must read the answer itself.
  Json error_of(const CallAnswer& answer) {
    // Not fatal: a call that wrongly resolved prints its value and the comparison that follows
    // still runs.
    EXPECT_FALSE(answer.resolved) << answer.value.dump();
    Json out{{"code", answer.value.value("code", "")}, {"message", answer.value.value("message", "")}};
    return out;
  }
  // Taking the events empties the sink, events of other names included. Each count therefore
  // covers what was sent since the previous call, and calling it for its side effect resets the
  // count.
  std::size_t status_events() {
    std::size_t count = 0;
    for (const auto& [name, payload] : sink_.take())
      count += name == "sync-status";
    return count;
  }
  // A client that runs, as the controller leaves one: its requests are recorded.
  std::shared_ptr<std::vector<sync_service::ServiceRequest>> run_client(bool open = true) {
    // Shared between the test and the send function, because the client keeps that function after
    // this helper has returned.
    auto sent = std::make_shared<std::vector<sync_service::ServiceRequest>>();
    auto client = std::make_unique<sync_service::RunningClient>();
    // A false answer tells the command that the client has ended. With open set to false nothing
    // is recorded, so such a request leaves no trace.
    client->send = [sent, open](sync::ClientRequest request) {
      if (open)
        sent->push_back(sync_service::service_request(request));
      return open;
    };
    // Counts the stop and leaves the slot alone, so a test can tell stopping the client from
    // removing it.
    client->stop = [this] { ++stops_; };
    // The slot takes ownership, and a client that was already there is replaced. The account is
    // left unset; a test that needs one sets it afterwards.
    sync_->with_client([&](std::unique_ptr<sync_service::RunningClient>& slot) { slot = std::move(client); });
    return sent;
  }
  bool client_runs() {
    // Looks at the slot alone: a client whose send answers false still counts as present here.
    return sync_->with_client([](std::unique_ptr<sync_service::RunningClient>& slot) { return slot != nullptr; });
  }
  // A file that cannot be read gives "<missing>" rather than stopping the test, so a failed
  // substring check shows the reason.
  std::string file(std::string_view name) { return files::read(dir_ / name).value_or("<missing>"); }

  // Declared before sync_ and context_ because both are initialised with it, and members are
  // initialised in the order of declaration.
  testing::FakeClock clock_{kStart};
  // The sync files of this state lie beside the database path given here, which is why the tests
  // look for sync.json and the others directly in dir_.
  std::shared_ptr<SyncState> sync_ = sync_service::init_sync(dir_ / "tessalytack.db", clock_, "1.4.0");
  // Tests clear or replace service_address between calls, and the next command works with the new
  // value.
  std::shared_ptr<sync_service::SyncContext> context_ = std::make_shared<sync_service::SyncContext>(
      sync_service::SyncContext{.service_address = "ws://127.0.0.1:9/v1/sync",
                                .app_version = "1.4.0",
                                .clock = &clock_,
                                .test_authority = ""});
  // Raised by the stop function of the client made in run_client.
  int stops_ = 0;
};

TEST_F(SyncCommands, EnableTurnsSyncOnPreparesTheLibraryAndAnswersTheStatus) {
  // Leftovers of an earlier run: a hold, an error and an unfinished rejoin. Turning sync on must
  // clear all three, or the new start would be held back by old trouble.
  sync_->with_live([](LiveSyncState& live) {
    live.rejoining = true;
    live.hold = sync_service::StopReason::Auth;
    live.error = sync_service::SyncErrorCode::KeyLost;
  });
  // The spaces around the name are there to show that it is trimmed before it is stored.
  const CallAnswer answer = call("enable_sync", Json{{"name", "  Desk  "}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["enabled"], true);
  EXPECT_EQ(answer.value["error"], nullptr);
  EXPECT_EQ(answer.value["device"]["name"], "Desk");
  // Turning sync on makes no registration by itself, so the device has a name but is still unknown
  // to the service.
  EXPECT_EQ(answer.value["device"]["status"], "unregistered");
  EXPECT_EQ(status_events(), 1u);
  EXPECT_TRUE(sync_->settings().enabled);
  // Memory and disk are checked apart, since a state kept just in memory would be lost at the next
  // start.
  EXPECT_THAT(file("sync.json"), HasSubstr("\"enabled\": true"));
  EXPECT_THAT(file("sync.json"), HasSubstr("\"rejoining\": false"));
  EXPECT_THAT(file("sync-device.json"), HasSubstr("\"name\": \"Desk\""));
  sync_->with_live([](LiveSyncState& live) {
    EXPECT_FALSE(live.hold);
    EXPECT_FALSE(live.rejoining);
  });
  // The replica record must now exist in the library itself, not just in the JSON files. The
  // holder stays in a local so that the connection is held while it is read.
  auto held = MUST(state_->conn());
  EXPECT_TRUE(MUST(sync::read_replica(*held)));
}

// A missing or blank name must leave the device's present name alone, and a long name is cut
// without splitting a character.
TEST_F(SyncCommands, EnableNamesOnlyWithAName) {
  ASSERT_TRUE(call("enable_sync").resolved);
  const std::string first = file("sync-device.json");
  ASSERT_TRUE(call("enable_sync", Json{{"name", "   "}}).resolved);
  // The name trims to nothing, which counts as no name: the device file stays the same byte for
  // byte.
  EXPECT_EQ(file("sync-device.json"), first);
  // 200 characters keep the first 128; a character of two UTF-16 units that does not fit goes.
  const std::string long_name = std::string(127, 'a') + "\xF0\x9F\x98\x80" + std::string(72, 'b');
  const CallAnswer named = call("enable_sync", Json{{"name", long_name}});
  ASSERT_TRUE(named.resolved);
  // The emoji would take units 128 and 129, so it is dropped whole. The cut ends there at 127
  // units; the letters after it do not move up to fill the free one.
  EXPECT_EQ(named.value["device"]["name"], std::string(127, 'a'));
}

// Walks through the failures in the order the command meets them: relay address, open library,
// sync tables, notices, sync.json. Each block undoes its obstacle at the end so that the next one
// reaches its own failure.
TEST_F(SyncCommands, EnableFailures) {
  {
    // No relay: refused before anything else, even with the library not open.
    states_.provide<library_db::DbState>([] { return nullptr; });
    // With both the address and the library unavailable, the answer shows which check comes first.
    context_->service_address.clear();
    EXPECT_EQ(error_of(call("enable_sync")), failure("invalid_request", "This build has no sync service"));
    context_->service_address = "ws://127.0.0.1:9/v1/sync";
    const CallAnswer opening = call("enable_sync");
    EXPECT_EQ(error_of(opening), failure("database_busy", "The library is still opening"));
    // Read from the answer itself because error_of leaves the detail out.
    EXPECT_EQ(opening.value.value("detail", ""), "library_opening");
    EXPECT_FALSE(fs::exists(dir_ / "sync.json"));
  }
  {
    // A library file without the sync tables.
    auto bare =
        library_db::db_state_new(MUST(db::Connection::open_in_memory()), std::make_shared<offline::LibraryEffects>(),
                                 testing::test_runtime().make_serial());
    // Registered in place of the fixture's library. It has to be put back at the end of the block,
    // or the later cases would stop here and not at their own failure.
    states_.manage(bare);
    EXPECT_EQ(error_of(call("enable_sync")), failure("database_error", "the library has no sync tables"));
    EXPECT_FALSE(sync_->settings().enabled);
    states_.manage(state_);
  }
  {
    // The notices cannot be rewritten: sync stays off in memory and on disk, nothing is logged.
    sync_->with_live([](LiveSyncState& live) { live.notices.known = std::vector<sync::Uuid>{kOther}; });
    // A directory under the name of the temporary file blocks the write. It has a child because an
    // empty directory could be removed by a plain delete, while one with contents cannot.
    fs::create_directories(dir_ / "sync-notices.json.tmp" / "in the way");
    EXPECT_EQ(error_of(call("enable_sync"))["code"], "internal");
    EXPECT_FALSE(sync_->settings().enabled);
    // A failure with the notices must leave no sync.json behind, or the next start would find sync
    // turned on.
    EXPECT_FALSE(fs::exists(dir_ / "sync.json"));
    fs::remove_all(dir_ / "sync-notices.json.tmp");
  }
  {
    // sync.json cannot be written.
    fs::create_directories(dir_ / "sync.json.tmp" / "in the way");
    // Here the notices are no obstacle, and the setting in memory must still not run ahead of the
    // file.
    EXPECT_EQ(error_of(call("enable_sync"))["code"], "internal");
    EXPECT_FALSE(sync_->settings().enabled);
    fs::remove_all(dir_ / "sync.json.tmp");
  }
  // Covers all the refused calls above: a call that changed nothing sends no status event.
  EXPECT_EQ(status_events(), 0u);
}

// Turning sync off has to clear everything tied to the connection: the client, the pairing, the
// error, and a sign-in kept for starting over.
TEST_F(SyncCommands, DisableStopsTheClientAndDiscardsAKeptSignIn) {
  ASSERT_TRUE(call("enable_sync").resolved);
  (void)run_client();
  // Put in place by hand, with the present time, so that it is still fresh and its removal can be
  // due to nothing but the command.
  sync_->with_start_over_handoff([&](std::optional<sync_service::StartOverSignIn>& kept) {
    kept = sync_service::StartOverSignIn{"token", clock_.steady_now()};
  });
  // Every field set here would show in the status if the command left it behind.
  sync_->with_live([](LiveSyncState& live) {
    live.phase = sync_service::ConnectionPhase{.kind = sync_service::ConnectionPhase::Kind::Online};
    live.pairing = sync_service::PairingView{sync_service::PairingRole::Asking, kOther.text(), "Hub", std::nullopt};
    live.error = sync_service::SyncErrorCode::PeerError;
    live.rejoining = true;
  });
  const CallAnswer answer = call("disable_sync");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value["phase"], (Json{{"state", "off"}}));
  EXPECT_EQ(answer.value["pairing"], nullptr);
  EXPECT_EQ(answer.value["error"], nullptr);
  // The client must be told to stop as well as being taken out of the slot; the next check covers
  // the second half.
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(client_runs());
  // A sign-in left here could go to a client started later, after the user had turned sync off.
  EXPECT_FALSE(sync_->with_start_over_handoff([](auto& kept) { return kept.has_value(); }));
  EXPECT_THAT(file("sync.json"), HasSubstr("\"enabled\": false"));
  // Log lines reach the file with a delay, so the test waits up to five seconds for them before it
  // reads.
  sync_->log->flush(5s);
  EXPECT_THAT(file("sync.log"), HasSubstr("sync turned off"));
}

// The setting is written before the client is touched. In the other order, a failed write would
// leave sync marked as on with its client already stopped.
TEST_F(SyncCommands, DisableThatCannotWriteKeepsTheClient) {
  ASSERT_TRUE(call("enable_sync").resolved);
  (void)run_client();
  fs::create_directories(dir_ / "sync.json.tmp" / "in the way");
  EXPECT_EQ(error_of(call("disable_sync"))["code"], "internal");
  EXPECT_TRUE(client_runs());
  EXPECT_TRUE(sync_->settings().enabled);
  // Clears the obstacle, as the directory under the temporary name would block later writes of
  // sync.json.
  fs::remove_all(dir_ / "sync.json.tmp");
}

// The commands speak of the main computer where the requests say hub, so request_main arrives as
// RequestHub and answer_main_request as AnswerHubRequest.
TEST_F(SyncCommands, DeviceRequestsGoToTheRunningClient) {
  // Refused before any client is asked.
  EXPECT_EQ(error_of(call("approve_device", Json{{"device", "x"}})), failure("invalid_request", "Not a device id"));
  // A marker: a request that is refused must not wipe an error the user has yet to see, while one
  // that is sent clears it, as checked further down.
  sync_->with_live([](LiveSyncState& live) { live.error = sync_service::SyncErrorCode::PeerError; });
  EXPECT_EQ(error_of(call("approve_device", Json{{"device", kOther.text()}})),
            failure("invalid_request", "Sync is not running"));
  sync_->with_live([](LiveSyncState& live) { EXPECT_EQ(live.error, sync_service::SyncErrorCode::PeerError); });
  // Neither the bad id nor the missing client may announce a status change.
  EXPECT_EQ(status_events(), 0u);

  // The client is in place before sync is turned on, and enabling sends it no request: the list
  // below starts with the approval.
  const auto sent = run_client();
  ASSERT_TRUE(call("enable_sync").resolved);
  (void)status_events();
  std::string upper = kOther.text();
  // The cast to unsigned char matters, since toupper is undefined for negative values of a plain
  // char.
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // This call and the next two give the same id in capitals, in braces and as a URN. All three
  // must come out as kOther.
  const CallAnswer approved = call("approve_device", Json{{"device", upper}});
  ASSERT_TRUE(approved.resolved) << approved.value.dump();
  EXPECT_EQ(approved.value["error"], nullptr);
  EXPECT_EQ(status_events(), 1u);
  ASSERT_TRUE(call("reject_device", Json{{"device", "{" + kOther.text() + "}"}}).resolved);
  ASSERT_TRUE(call("remove_device", Json{{"device", "urn:uuid:" + kOther.text()}}).resolved);
  ASSERT_TRUE(call("request_main").resolved);
  ASSERT_TRUE(call("answer_main_request", Json{{"allow", true}}).resolved);
  ASSERT_TRUE(call("rename_device", Json{{"device", kOther.text()}, {"name", " Laptop "}}).resolved);
  ASSERT_TRUE(call("sync_now").resolved);
  // The same command has a second meaning in this phase, so the phase is changed between the two
  // sync_now calls.
  sync_->with_live([](LiveSyncState& live) {
    live.phase = sync_service::ConnectionPhase{.kind = sync_service::ConnectionPhase::Kind::Pending};
  });
  // Waiting for the hub, sync now asks to pair instead.
  ASSERT_TRUE(call("sync_now").resolved);

  using R = sync_service::ServiceRequest;
  // One request for each resolved device call, in the order of the calls. This has to be fatal,
  // because the lines below index into the list.
  ASSERT_EQ(sent->size(), 8u);
  // std::get throws when the variant holds another kind, so each of these lines checks the kind of
  // request as well as its contents.
  EXPECT_EQ(std::get<R::Approve>((*sent)[0].body).device, kOther);
  EXPECT_EQ(std::get<R::Reject>((*sent)[1].body).device, kOther);
  EXPECT_EQ(std::get<R::Remove>((*sent)[2].body).device, kOther);
  EXPECT_TRUE(std::holds_alternative<R::RequestHub>((*sent)[3].body));
  EXPECT_TRUE(std::get<R::AnswerHubRequest>((*sent)[4].body).allow);
  // The name was sent as " Laptop " and reaches the client trimmed.
  EXPECT_EQ(std::get<R::RenameDevice>((*sent)[5].body).name, "Laptop");
  EXPECT_TRUE(std::holds_alternative<R::SyncNow>((*sent)[6].body));
  EXPECT_TRUE(std::holds_alternative<R::PairWithHub>((*sent)[7].body));
}

TEST_F(SyncCommands, AClientThatEndedIsNotRunning) {
  (void)run_client(false);
  // A client still in its slot but no longer taking requests gives the same answer as an empty
  // slot.
  EXPECT_EQ(error_of(call("request_main")), failure("invalid_request", "Sync is not running"));
}

// This device can be renamed without a client because its name is in a local file. Another
// device's name has to go through the running client.
TEST_F(SyncCommands, RenameWhileSyncIsOff) {
  const std::string own = sync_->identity().current().device.text();
  // A blank name is an error here, unlike in enable_sync, where it means that the old name stays.
  EXPECT_EQ(error_of(call("rename_device", Json{{"device", own}, {"name", "   "}})),
            failure("invalid_request", "A device needs a name"));
  const CallAnswer renamed = call("rename_device", Json{{"device", own}, {"name", "Study"}});
  ASSERT_TRUE(renamed.resolved) << renamed.value.dump();
  EXPECT_EQ(renamed.value["device"]["name"], "Study");
  EXPECT_THAT(file("sync-device.json"), HasSubstr("\"name\": \"Study\""));
  // One event for the rename that worked; the refused one before it added none.
  EXPECT_EQ(status_events(), 1u);
  const std::string before = file("sync-device.json");
  EXPECT_EQ(error_of(call("rename_device", Json{{"device", kOther.text()}, {"name", "Laptop"}})),
            failure("invalid_request", "Sync is not running"));
  // The name meant for the other device must not end up on this one.
  EXPECT_EQ(file("sync-device.json"), before);
}

TEST_F(SyncCommands, JoinAgainDropsTheStartedOverNotices) {
  (void)run_client();
  // Two kinds of notice are mixed, and the two StartedOver entries differ in having a name, so
  // removal has to go by kind and cover both.
  sync_->with_live([](LiveSyncState& live) {
    const records::Instant at{};
    add_sync_notice(live.notices, sync_service::DeviceAdded{"device-added-1", kOther, "Laptop", std::nullopt, at});
    add_sync_notice(live.notices, sync_service::StartedOver{"started-over-1", kOther, std::nullopt, at});
    add_sync_notice(live.notices, sync_service::StartedOver{"started-over-2", kOther, "Laptop", at});
  });
  const CallAnswer answer = call("join_sync_again");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  sync_->with_live([](LiveSyncState& live) {
    EXPECT_TRUE(live.rejoining);
    // Fatal, because the next line reads the first entry.
    ASSERT_EQ(live.notices.list.size(), 1u);
    EXPECT_EQ(sync_service::notice_id(live.notices.list[0]), "device-added-1");
  });
  EXPECT_THAT(file("sync-notices.json"), HasSubstr("device-added-1"));
  // A missing file would pass this check too; the one before it proves that the file was written.
  EXPECT_THAT(file("sync-notices.json"), ::testing::Not(HasSubstr("started-over")));
  // Rejoining is kept on disk as well, so the wish to join again outlasts a restart.
  EXPECT_THAT(file("sync.json"), HasSubstr("\"rejoining\": true"));
  sync_->log->flush(5s);
  EXPECT_THAT(file("sync.log"), HasSubstr("join again: asked to pair with the main computer"));
}

TEST_F(SyncCommands, SyncNowAndTheStatus) {
  // Sync being off is checked before a missing client: once sync is on, the same call without a
  // client resolves.
  EXPECT_EQ(error_of(call("sync_now")), failure("invalid_request", "Sync is off"));
  ASSERT_TRUE(call("enable_sync").resolved);
  (void)status_events();
  // A hold is set so that its removal can be seen. The wake flag is emptied next, since enabling
  // may have set it already.
  sync_->with_live([](LiveSyncState& live) { live.hold = sync_service::StopReason::DeviceLimit; });
  (void)sync_->wake().take();
  // No client: the hold goes and the controller is woken.
  ASSERT_TRUE(call("sync_now").resolved);
  // With no client to ask, waking the controller is what gets a new connection started.
  EXPECT_TRUE(sync_->wake().take());
  sync_->with_live([](LiveSyncState& live) { EXPECT_FALSE(live.hold); });
  EXPECT_EQ(status_events(), 1u);

  const CallAnswer status = call("get_sync_status");
  ASSERT_TRUE(status.resolved);
  EXPECT_EQ(status.value["enabled"], true);
  // Reading the status must not send a status event, or a page that reads it on each event would
  // never come to rest.
  EXPECT_EQ(status_events(), 0u);
}

TEST_F(SyncCommands, DismissANotice) {
  sync_->with_live([](LiveSyncState& live) {
    add_sync_notice(live.notices, sync_service::StartedOver{"started-over-1", kOther, std::nullopt, {}});
  });
  // An unknown id is no error. Nothing is written for it, as the absent file shows, but the status
  // event is still sent and counts towards the two at the end.
  ASSERT_TRUE(call("dismiss_sync_notice", Json{{"id", "nothing-like-it"}}).resolved);
  EXPECT_FALSE(fs::exists(dir_ / "sync-notices.json"));
  const CallAnswer answer = call("dismiss_sync_notice", Json{{"id", "started-over-1"}});
  ASSERT_TRUE(answer.resolved);
  EXPECT_EQ(answer.value["notices"], Json::array());
  // Dismissing the last notice writes an empty list and keeps the file.
  EXPECT_THAT(file("sync-notices.json"), HasSubstr("\"list\": []"));
  EXPECT_EQ(status_events(), 2u);
}

// Replaces the value on the report's "seq" line with "N", because it differs between runs while
// the rest can be compared exactly. A text without such a line comes back unchanged.
std::string without_seq(std::string text) {
  // The pattern is six characters long, so the value starts at at + 6. With at = 10 and "42" as
  // the value, it starts at 16, the next line break is at 18, and 18 - 10 - 6 = 2 characters are
  // replaced.
  const auto at = text.find("\nseq: ");
  if (at != std::string::npos)
    text.replace(at + 6, text.find('\n', at + 1) - at - 6, "N");
  return text;
}

TEST_F(SyncCommands, ReportOfSyncNeverTurnedOn) {
  auto identity = sync_service::new_device_identity("Desk");
  // A new identity has an id of its own each time, so a fixed one is set to make the "this device"
  // line predictable.
  identity.device = *sync::Uuid::parse("11111111-2222-4333-8444-555555555555");
  MUST(sync_->identity().save(identity));
  const CallAnswer answer = call("copy_sync_report");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  // Compared whole, so a changed word, order or line fails. The single log line carries the fake
  // clock's time, 09:00:00.
  EXPECT_EQ(without_seq(answer.value.get<std::string>()),
            "Tessaly Tack sync report\n"
            "app: 1.4.0 on linux\n"
            "relay: 127.0.0.1:9\n"
            "service: yes\n"
            "enabled: false\n"
            "phase: Off\n"
            "stop: none\n"
            "error: None\n"
            "last close: none\n"
            "rejoining: false\n"
            "seq: N\n"
            "this device: 11111111 (Unregistered)\n"
            "hub: none (this device: false)\n"
            "key: epoch none, no file\n"
            "last sync: never\n"
            "pairing: None\n"
            "hub change: None\n"
            "notices: 0\n"
            "devices: 0 (removed ones too)\n"
            "log (last 1 lines):\n"
            "  2024-05-01T09:00:00Z app 1.4.0 on linux started, sync off");
}

TEST_F(SyncCommands, ReportOfARunningClient) {
  auto identity = sync_service::new_device_identity("Desk");
  identity.device = *sync::Uuid::parse("11111111-2222-4333-8444-555555555555");
  MUST(sync_->identity().save(identity));
  ASSERT_TRUE(call("enable_sync").resolved);
  (void)run_client();
  // Without an account the key line would read "account not known", as for a sync that is not
  // running.
  sync_->with_client([](std::unique_ptr<sync_service::RunningClient>& client) { client->account = "acct-1"; });
  sync::EpochKey key{};
  key.epoch = 3;
  // The file names no account. Such a file is reported as belonging to the signed-in one, which
  // the expected key line below relies on.
  MUST(files::write_private_file(dir_ / "sync-key.json", R"({"v": 1, "epoch": 3, "key": ")" +
                                                             std::string(sync::base64_text(key.key)) + R"("})"));
  // A file with this ending is listed under "set aside" with its time.
  MUST(files::write_private_file(dir_ / "sync-device.json.damaged", "x"));
  sync_->library_ready.store(true);
  sync_->with_live([&](LiveSyncState& live) {
    live.phase = sync_service::ConnectionPhase{.kind = sync_service::ConnectionPhase::Kind::Online};
    live.hub = identity.device;
    // last_seen is in milliseconds: 1714554005000 is five seconds after kStart and prints as
    // 09:00:05Z, while 0 prints as the start of 1970.
    live.directory = {
        sync::DeviceInfo{.id = identity.device,
                         .name = "Desk",
                         .key = {},
                         .status = sync::DeviceStatus::active,
                         .last_seen = 1'714'554'005'000},
        sync::DeviceInfo{
            .id = kOther, .name = "Old", .key = {}, .status = sync::DeviceStatus::revoked, .last_seen = 0}};
    // The platform given here as "Linux" is printed as "other", though the version is printed as
    // it came. This device's own line takes platform and version from the program, not from these
    // facts.
    live.device_facts[kOther] = sync_service::PeerFacts{"Linux", "1.3.0-beta", std::nullopt};
    live.last_close = sync_service::LastClose{4008, "device_limit"};
    live.key_epoch = 3;
    live.pairing = sync_service::PairingView{sync_service::PairingRole::Hub, kOther.text(), "Old", std::nullopt};
  });
  const CallAnswer answer = call("copy_sync_report");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  const std::string text = without_seq(answer.value.get<std::string>());
  // The log section is cut off, as its lines depend on everything the test did before.
  const std::string head = text.substr(0, text.find("log (last"));
  // A pattern instead of fixed text because the time of the damaged file comes from the file
  // system, not from the fake clock. The pattern must match the whole head, and the parentheses
  // are escaped to stand for themselves.
  EXPECT_THAT(head,
              ::testing::MatchesRegex(
                  "Tessaly Tack sync report\n"
                  "app: 1.4.0 on linux\n"
                  "relay: 127.0.0.1:9\n"
                  "service: yes\n"
                  "enabled: true\n"
                  "phase: Online\n"
                  "stop: none\n"
                  "error: None\n"
                  "last close: 4008 device_limit\n"
                  "rejoining: false\n"
                  "seq: N\n"
                  "this device: 11111111 \\(Active\\)\n"
                  "hub: 11111111 \\(this device: true\\)\n"
                  "key: epoch 3, file of epoch 3, of the signed-in account\n"
                  "last sync: never\n"
                  "pairing: Some\\(Hub\\)\n"
                  "hub change: None\n"
                  "notices: 0\n"
                  "set aside \\(did not read\\):\n"
                  "  sync-device.json.damaged [0-9T:-]+Z\n"
                  "devices: 2 \\(removed ones too\\)\n"
                  "  11111111 - active, this device, hub, online, runs linux 1.4.0, last seen 2024-05-01T09:00:05Z\n"
                  "  0f1e2d3c - revoked, offline, runs other 1.3.0-beta, last seen 1970-01-01T00:00:00Z\n"));
}

// The account service on a loopback server, with a signed-in session whose code check answers a
// fresh token.
class StartOver : public SyncCommands {
protected:
  // Stores a session with the token "old", while a code check answers "fresh", so a test can tell
  // which of the two reached the client.
  StartOver() {
    states_.manage(account_);
    server_.route("POST", "/auth/v1/verify", session_answer("fresh"));
    // One hour after the fake clock's start, so the stored session does not expire even in the
    // tests that advance it by nine minutes.
    const std::int64_t later =
        std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count() + 3600;
    MUST(account_->store_session(
        account::Session{.access_token = "old", .refresh_token = "r", .expires_at = later, .email = "a@b.c"}));
    sync_->log->flush(5s);
  }
  // Flushes first, so lines still waiting to be written are in the text.
  std::string log() {
    sync_->log->flush(5s);
    return file("sync.log");
  }
  // Runs the step that passes a kept sign-in to a client. No controller runs in these tests, so
  // they call it at the moment they want to examine.
  void hand_over() {
    sync_service::hand_over_start_over({.state = sync_,
                                        .service_address = context_->service_address,
                                        .app_version = "1.4.0",
                                        .clock = &clock_,
                                        .events = &sink_,
                                        .library = [this] { return state_; }});
  }

  // Must stay above account_, whose initialiser asks this server for its address.
  testing::HttpServer server_;
  std::shared_ptr<account::AccountState> account_ = account_at(server_.url(""));
};

TEST_F(StartOver, RefusedWhileOffOrPausedForAnotherReason) {
  EXPECT_EQ(error_of(call("start_over", Json{{"code", "123456"}})), failure("invalid_request", "Sync is off"));
  ASSERT_TRUE(call("enable_sync").resolved);
  sync_->with_live([](LiveSyncState& live) { live.hold = sync_service::StopReason::DeviceLimit; });
  EXPECT_EQ(error_of(call("start_over", Json{{"code", "123456"}})),
            failure("invalid_request", "Sync is paused for a reason starting over doesn't change"));
  // Both refusals come before the account service is asked, so the user's code is not used up by a
  // call that cannot succeed.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(StartOver, ARunningClientGetsTheSignInAtOnce) {
  ASSERT_TRUE(call("enable_sync").resolved);
  const auto sent = run_client();
  const CallAnswer answer = call("start_over", Json{{"code", "123456"}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  ASSERT_EQ(sent->size(), 1u);
  // The token is the one from the code check, not the "old" one in the stored session.
  EXPECT_EQ(std::get<sync_service::ServiceRequest::StartOver>((*sent)[0].body).token, "fresh");
  EXPECT_THAT(log(), HasSubstr("start over: signed in again, sent to the running client"));
}

TEST_F(StartOver, AKeptSignInIsDeliveredWithin540Seconds) {
  ASSERT_TRUE(call("enable_sync").resolved);
  // A hold for Auth is one that a new sign-in can lift, so unlike DeviceLimit it does not refuse
  // the call.
  sync_->with_live([](LiveSyncState& live) { live.hold = sync_service::StopReason::Auth; });
  const CallAnswer answer = call("start_over", Json{{"code", "123456"}});
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_THAT(log(), HasSubstr("start over: signed in again, kept for the next client (stop Auth)"));
  sync_->with_live([](LiveSyncState& live) { EXPECT_FALSE(live.hold); });

  // Exactly at the limit, which still counts as fresh. The next test goes one second further.
  clock_.advance(540s);
  hand_over();
  // Handing over without a client must not use up the sign-in; it waits for the client made next.
  EXPECT_TRUE(sync_->with_start_over_handoff([](auto& kept) { return kept.has_value(); }));
  const auto sent = run_client();
  hand_over();
  // Two hand-overs ran, but the request was sent once, when there was a client to take it.
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(std::get<sync_service::ServiceRequest::StartOver>((*sent)[0].body).token, "fresh");
  EXPECT_THAT(log(), HasSubstr("start over: the sign-in went to the client"));
}

TEST_F(StartOver, AKeptSignInExpiresAfter540Seconds) {
  ASSERT_TRUE(call("enable_sync").resolved);
  ASSERT_TRUE(call("start_over", Json{{"code", "123456"}}).resolved);
  (void)status_events();
  // One second past the 540 that are allowed.
  clock_.advance(541s);
  const auto sent = run_client();
  hand_over();
  // A client is running and would accept the request, so the age alone is what stops it.
  EXPECT_TRUE(sent->empty());
  // The old sign-in is dropped rather than kept, and the user learns of it through the error
  // checked next.
  EXPECT_FALSE(sync_->with_start_over_handoff([](auto& kept) { return kept.has_value(); }));
  sync_->with_live([](LiveSyncState& live) {
    EXPECT_EQ(live.error, sync_service::SyncErrorCode::StaleSignIn);
    EXPECT_THAT(live.recent_lines.back(), HasSubstr("start over: the sign-in grew too old before sync connected"));
  });
  EXPECT_EQ(status_events(), 1u);
}

TEST(SyncLogReveal, OpensTheFolderUntilTheLogExistsThenShowsIt) {
  testing::TempDir dir;
  // The state is read directly, without the fixture, so that the library folder does not exist
  // yet.
  testing::FakeClock clock{kStart};
  // A library folder not made yet: the log has nothing written.
  const auto sync = SyncState::read(dir / "later", clock);
  auto shell = std::make_shared<testing::RecordingShell>();
  ASSERT_TRUE(reveal_sync_log(sync, shell));
  EXPECT_EQ(shell->opened, std::vector<std::string>{(dir / "later").string()});
  // The folder is created on the way, since there would be nothing to open otherwise.
  EXPECT_TRUE(fs::is_directory(dir / "later"));
  // Written at once, so no flush is needed before the file is looked for.
  sync->log->append_now("line");
  ASSERT_TRUE(reveal_sync_log(sync, shell));
  // The expected path is made canonical because a temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(shell->shown, std::vector<fs::path>{fs::canonical(dir / "later" / "sync.log")});
}

TEST(SyncReport, KeyFileAndRelay) {
  testing::TempDir dir;
  const fs::path path = dir / "sync-key.json";
  EXPECT_EQ(sync_service::key_file_summary(path, "a"), "no file");
  const auto write = [&](std::string_view text) { MUST(files::write_private_file(path, text)); };
  // A key has to decode to 32 bytes. The second text is one byte short, which makes it a key that
  // does not read although its base64 is valid.
  const std::string key32 = sync::base64_text(std::vector<std::uint8_t>(32, 7));
  const std::string key31 = sync::base64_text(std::vector<std::uint8_t>(31, 7));
  write(R"({"v": 1, "account": "b", "epoch": 2, "key": ")" + key32 + R"("})");
  // Without a known account there is nothing to compare the file's "b" with, so the summary says
  // that instead of guessing.
  EXPECT_EQ(sync_service::key_file_summary(path, std::nullopt),
            "file of epoch 2, account not known (sync not running)");
  EXPECT_EQ(sync_service::key_file_summary(path, "b"), "file of epoch 2, of the signed-in account");
  EXPECT_EQ(sync_service::key_file_summary(path, "a"), "file of epoch 2, of another account");
  // The account is missing here too, but that alone does not make a file unreadable: the refusal
  // comes from the short key.
  write(R"({"v": 1, "epoch": 2, "key": ")" + key31 + R"("})");
  EXPECT_EQ(sync_service::key_file_summary(path, "a"), "file there, doesn't read");

  EXPECT_EQ(sync_service::relay_text("wss://relay.example:8443/v1/sync"), "relay.example:8443");
  // 443 is the default port of wss, so it is left out, while 8443 above is kept.
  EXPECT_EQ(sync_service::relay_text("wss://relay.example:443/v1/sync"), "relay.example");
  EXPECT_EQ(sync_service::relay_text(" wss://relay.example/v1/sync "), "relay.example");
  EXPECT_EQ(sync_service::relay_text(""), "none");
  // Text that is no address gives "none", the same as an empty one, and is not copied into the
  // report.
  EXPECT_EQ(sync_service::relay_text("not an address"), "none");
}

TEST(SyncAccountAddress, FromTheRelaysAddress) {
  // The scheme goes from wss to https and from ws to http; others give no address. Outer spaces,
  // the query and the fragment are dropped. A path ending in /v1/sync keeps what comes before it,
  // so /base/v1/sync/ becomes /base/v1/account, and a different path is replaced as a whole.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"wss://relay.example/v1/sync", "https://relay.example/v1/account"},
      {" wss://relay.example:8443/base/v1/sync/ ", "https://relay.example:8443/base/v1/account"},
      {"ws://127.0.0.1:9/v1/sync?x=1#top", "http://127.0.0.1:9/v1/account"},
      {"wss://relay.example/elsewhere", "https://relay.example/v1/account"},
      {"wss://relay.example", "https://relay.example/v1/account"},
      {"https://relay.example/v1/sync", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [address, expected] : cases)
    EXPECT_EQ(sync_service::sync_account_address(address), expected) << address;
}

TEST(SyncAccountAnswer, StatusesAndBodies) {
  const sync::Uuid self = *sync::Uuid::parse("11111111-2222-4333-8444-555555555555");
  // Turns either outcome into one text, with "error " in front of a failure, so that values and
  // errors can be checked the same way.
  const auto view = [&](long status, std::string_view body) {
    auto answer = sync_service::sync_account_from_answer(status, body, self);
    return answer ? answer->dump() : "error " + error::command_error_record(answer.error()).dump();
  };
  // The answer when the account has no main computer other than this device.
  const std::string none = R"({"main_name":null,"main_online":null,"main_last_seen":null})";
  EXPECT_EQ(view(200, R"({"hub":null})"), none);
  EXPECT_EQ(view(200, "{}"), none);
  // The hub is this device itself, which is reported like having none.
  EXPECT_EQ(view(200, R"({"hub":{"id":"11111111-2222-4333-8444-555555555555","name":"Desk"}})"), none);
  EXPECT_EQ(
      view(200, R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","name":"Desk","online":true,"last_seen":7}})"),
      R"({"main_name":"Desk","main_online":true,"main_last_seen":7})");
  // Online and last seen may be missing and become null. The name may not, as the next check
  // shows.
  EXPECT_EQ(view(200, R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","name":"Desk"}})"),
            R"({"main_name":"Desk","main_online":null,"main_last_seen":null})");
  EXPECT_THAT(view(200, R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"}})"),
              HasSubstr(R"("message":"The sync service answered missing field `name`")"));
  EXPECT_THAT(view(200, R"({"hub":{"id":"nope","name":"Desk"}})"), HasSubstr("UUID parsing failed: "));
  // Read as strictly as the state files: a member twice, a wrong type, anything after the value.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"hub":null,"hub":null})", "duplicate field `hub`"},
      {R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","name":"Desk","name":"Desk"}})",
       "duplicate field `name`"},
      {R"({"hub":"Desk"})", "expected struct AccountHub"},
      {R"("Desk")", "expected struct AccountAnswer"},
      {R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","name":"Desk","online":"yes"}})", "invalid type"},
      {R"({"hub":null} {})", "The sync service answered "},
  };
  for (const auto& [body, message] : refused) {
    const std::string answer = view(200, body);
    EXPECT_THAT(answer, HasSubstr(message)) << body;
    // An answer that cannot be read counts as a network failure, even though the status was 200.
    EXPECT_THAT(answer, HasSubstr(R"("code":"network")")) << body;
  }
  EXPECT_THAT(
      view(401, ""),
      HasSubstr(R"("code":"invalid_request","message":"The sync service refused the sign-in","detail":"signed_out")"));
  EXPECT_THAT(view(426, ""), HasSubstr(R"("detail":"update_needed")"));
  EXPECT_THAT(view(429, ""),
              HasSubstr(R"("code":"network","message":"The sync service asks to wait","detail":"too_many_messages")"));
  // 204 is a success in HTTP but brings no body to read, so it is treated as a failure just like
  // 500.
  EXPECT_THAT(view(204, ""), HasSubstr(R"("message":"The sync service answered 204","detail":"service_failed")"));
  EXPECT_THAT(view(500, ""), HasSubstr("The sync service answered 500"));
}

// The account endpoint and the account service on one loopback server: a refused token is
// renewed once.
TEST_F(SyncCommands, AccountViewRenewsARefusedTokenOnce) {
  testing::HttpServer server;
  const std::int64_t later = std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count() + 3600;
  auto signed_in = account_at(server.url(""));
  states_.manage(signed_in);
  // The account address is derived from this one, so requests for the account arrive at the same
  // loopback server as the renewals.
  context_->service_address = "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/sync";
  EXPECT_EQ(error_of(call("get_sync_account")), failure("invalid_request", "Not signed in"));
  // Without a session the command stops before it sends a request.
  EXPECT_TRUE(server.requests().empty());

  MUST(signed_in->store_session(
      account::Session{.access_token = "old", .refresh_token = "r", .expires_at = later, .email = "a@b.c"}));
  server.route("POST", "/auth/v1/token", session_answer("new"));
  server.route("GET", "/v1/account", [](const testing::HttpRequest& request) {
    // Refuses the stored token "old" and accepts the renewed one, so the call can succeed only if
    // the second attempt carries the new token.
    if (request.header("Authorization") != "Bearer new")
      return testing::HttpResponse{.status = 401};
    return testing::HttpResponse{
        .status = 200, .body = R"({"hub":{"id":"0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0","name":"Desk","online":false}})"};
  });
  const CallAnswer answer = call("get_sync_account");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  EXPECT_EQ(answer.value.dump(), R"({"main_name":"Desk","main_online":false,"main_last_seen":null})");
  std::size_t asked = 0;
  for (const testing::HttpRequest& request : server.requests())
    asked += request.path() == "/v1/account";
  // Once with the old token, refused, and once with the new one.
  EXPECT_EQ(asked, 2u);

  // Refused again after the renewal: not retried a third time.
  server.clear_requests();
  server.route("GET", "/v1/account", testing::HttpResponse{.status = 401});
  EXPECT_EQ(error_of(call("get_sync_account")), failure("invalid_request", "The sync service refused the sign-in"));
  // The first attempt, one renewal and the second attempt make three. Without a limit, a service
  // that keeps refusing would be asked forever.
  EXPECT_EQ(server.requests().size(), 3u);
}

// The relay stand-in's own account endpoint: its hub as the relay keeps it, a token it does not
// take refused with 401 (renewed once through the account service), and the statuses its admin
// port asks for.
TEST_F(SyncCommands, AccountViewFromTheRelayStandIn) {
  const std::int64_t later = std::chrono::duration_cast<std::chrono::seconds>(kStart.time_since_epoch()).count() + 3600;
  const std::int64_t real_later =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      3600;
  // The subject has to match the registry's key "acct-1", under which the hub is found.
  const std::string good = stand_ins::sign_token({.sub = "acct-1", .email = "a@b.c", .exp = real_later});
  const sync::DeviceInfo hub{
      .id = kOther, .name = "Desk", .status = sync::DeviceStatus::active, .last_seen = 1714554000000};
  Json registry{{"acct-1",
                 {{"hub", kOther.text()},
                  {"epoch", 0},
                  {"devices", {sync::encode_control(sync::Control{sync::Control::Device{hub}})}}}}};
  // The registry is on disk before the relay that is given its path is created.
  testing::write_file(dir_ / "relay.json", registry.dump());
  stand_ins::RelayStandIn relay(stand_ins::RelayOptions{.registry_file = dir_ / "relay.json"});
  testing::HttpServer accounts;
  accounts.route("POST", "/auth/v1/token", session_answer(good));
  auto signed_in = account_at(accounts.url(""));
  states_.manage(signed_in);
  context_->service_address = relay.url() + "v1/sync";
  // Signed with another key than the good token, so the relay refuses it and the renewal has to
  // happen. To the account state it still looks valid, as expires_at is an hour ahead of the fake
  // clock.
  MUST(signed_in->store_session(account::Session{.access_token = stand_ins::sign_token({.sub = "acct-1"}, "other"),
                                                 .refresh_token = "r",
                                                 .expires_at = later,
                                                 .email = "a@b.c"}));

  const CallAnswer answer = call("get_sync_account");
  ASSERT_TRUE(answer.resolved) << answer.value.dump();
  // The hub is known from the registry but not connected to the relay, so it is offline and keeps
  // its stored last_seen.
  EXPECT_EQ(answer.value.dump(), R"({"main_name":"Desk","main_online":false,"main_last_seen":1714554000000})");
  // One request to the account service: the single renewal after the refusal.
  EXPECT_EQ(accounts.requests().size(), 1u);

  const std::pair<unsigned, Json> asked[] = {
      {426, failure("invalid_request", "The sync service needs a newer Tessaly Tack")},
      {429, failure("network", "The sync service asks to wait")},
  };
  for (const auto& [status, expected] : asked) {
    // The status stays in force for later requests until another is set, which is why 200 has to
    // be asked for at the end.
    ASSERT_EQ(relay.administer("POST", "/account_status", Json{{"status", status}}).first, 200u);
    EXPECT_EQ(error_of(call("get_sync_account")), expected) << status;
  }
  ASSERT_EQ(relay.administer("POST", "/account_status", Json{{"status", 200}}).first, 200u);
  EXPECT_TRUE(call("get_sync_account").resolved);
}

} // namespace
} // namespace tessalytack::commands
