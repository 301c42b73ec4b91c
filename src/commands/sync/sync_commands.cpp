/*
 * Carries out the sync commands on one shared SyncState, with the App giving the library, the
 * event sink and the runtime. Requests about devices and the main computer pass through
 * send_sync_request to the running client and fail when there is none. enable_sync, sync_now and
 * start_over can also work without a client: they clear the hold that stopped sync and then wake
 * the state. Where a setting decides the outcome it is written to disk before the client is
 * dropped or the state woken, so a failed write returns early. The status answered is computed
 * last, after the changes.
 */
#include "commands/sync/sync_commands.hpp"

#include "account/service_client.hpp"
#include "base/trim.hpp"
#include "base/try.hpp"
#include "error/sqlite_error.hpp"
#include "net/service.hpp"
#include "sync_service/account_view.hpp"
#include "sync_service/baseline.hpp"
#include "sync_service/client_events.hpp"
#include "sync_service/event_log_lines.hpp"
#include "sync_service/start_over.hpp"
#include "sync_service/sync_report.hpp"

#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace tessalytack::commands {

namespace {

namespace fs = std::filesystem;
using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;
using sync_service::LiveSyncState;
using sync_service::ServiceRequest;

// Gathers what the sync_service functions need. The library is a lookup and not a pointer, so that
// each use finds the database state registered at that moment, or null while there is none. The
// result refers to app and points to its sink, so it must not be used after the App is gone, while
// the SyncState is kept alive by the shared pointer.
sync_service::SyncSurroundings surroundings(const App& app, const std::shared_ptr<SyncState>& sync,
                                            const SyncContext& context) {
  return {.state = sync,
          .service_address = context.service_address,
          .app_version = context.app_version,
          .clock = context.clock,
          .events = &app.sink(),
          .library = [&app] { return app.states().find<library_db::DbState>(); }};
}

events::Json emit_status(const App& app, const std::shared_ptr<SyncState>& sync, const SyncContext& context) {
  return sync_service::emit_sync_status(surroundings(app, sync, context));
}

// Text that doesn't parse becomes an invalid request, so a bad id is refused before a client is
// looked up or a name is saved.
std::expected<sync::Uuid, CommandError> device_argument(std::string_view text) {
  auto id = sync::Uuid::parse(text);
  if (!id)
    return std::unexpected(error::invalid_request_error("Not a device id"));
  return *id;
}

CommandError not_running() { return error::invalid_request_error("Sync is not running"); }

// Hands the request to the running client and answers the status it leaves.
SyncAnswer send_sync_request(const App& app, const std::shared_ptr<SyncState>& sync, const SyncContext& context,
                             ServiceRequest request) {
  // Empty when no client is running; nothing has been changed yet in that case.
  const auto send = sync->running_sync_client();
  if (!send)
    return std::unexpected(not_running());
  // An error shown for an earlier attempt goes with the new one.
  sync->with_live([](LiveSyncState& live) { live.error.reset(); });
  // The client can go away between the lookup and this call. A send that gives false is therefore
  // answered in the same way as having no client.
  if (!send(sync_service::client_request(request)))
    return std::unexpected(not_running());
  return emit_status(app, sync, context);
}

// The common path of approving, rejecting and removing: `make` turns the parsed id into the kind
// of request, and the rest is the same for the three.
SyncAnswer send_with_device(const App& app, const std::shared_ptr<SyncState>& sync, const SyncContext& context,
                            std::string_view device, auto make) {
  const sync::Uuid id = TRY(device_argument(device));
  return send_sync_request(app, sync, context, ServiceRequest{make(id)});
}

// A failure of the database itself goes through the SQLite mapping; other store failures have no
// such mapping and become a plain database_error with their own message.
CommandError error_from_store(const sync::StoreError& failure) {
  if (const auto* database = std::get_if<db::DbError>(&failure.kind))
    return error::error_from_sqlite(*database);
  return error::command_error_new(ErrorCode::database_error, std::nullopt, failure.message());
}

// Makes sure the library has its sync baseline before sync is turned on. The connection stays held
// until the function returns, and a poisoned lock is answered as an error, not waited out.
std::expected<void, CommandError> prepare_library(library_db::DbState& db) {
  auto held = db.conn();
  if (!held)
    return std::unexpected(error::error_from_poisoned_lock(held.error()));
  if (auto prepared = sync_service::ensure_sync_baseline(**held); !prepared)
    return std::unexpected(error_from_store(prepared.error()));
  return {};
}

// Forgets which devices the notices count as known, so that turning sync on announces none of
// those added meanwhile.
std::expected<void, CommandError> reset_known_devices(SyncState& sync) {
  // Reading and clearing are one step inside with_live, so no device can be added between them.
  // With a known set present, `had` is true and the notices are saved; a second call finds nothing
  // and writes no file.
  const bool had =
      sync.with_live([](LiveSyncState& live) { return std::exchange(live.notices.known, std::nullopt).has_value(); });
  if (!had)
    return {};
  return sync.save_notices();
}

// The hold and the error shown for it go together, or the status would still report a stop that no
// longer applies. Callers do this before they wake the state, so that whoever is woken doesn't
// find the old hold.
void clear_sync_hold(SyncState& sync) {
  sync.with_live([](LiveSyncState& live) {
    live.hold.reset();
    live.error.reset();
  });
}

} // namespace

SyncAnswer get_sync_status(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context) {
  return sync_service::compute_sync_status(surroundings(app, sync, *context));
}

SyncAnswer enable_sync(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                       std::optional<std::string> name) {
  // An empty address marks a build without the service. It is checked first, so that such a build
  // creates no identity and changes no settings.
  if (context->service_address.empty())
    return std::unexpected(error::invalid_request_error("This build has no sync service"));
  const auto db = app.states().find<library_db::DbState>();
  if (!db)
    return std::unexpected(error::command_error_new(ErrorCode::database_busy, ErrorDetail::library_opening,
                                                    "The library is still opening"));
  // The identity has to exist before it is loaded and perhaps renamed below.
  TRY(sync->ensure_device_identity());
  sync_service::DeviceIdentity identity = TRY(sync->identity().load());
  if (name) {
    // A name of spaces alone counts as no name: "  Desk " is saved as "Desk", while "   " trims to
    // nothing and leaves the identity's present name.
    const std::string wanted(trim_ascii_space(*name));
    if (!wanted.empty()) {
      identity.name = sync::clip_device_name(wanted);
      TRY(sync->identity().save(identity));
    }
  }
  // A database failure here returns with `enabled` still as it was; a name saved above stays
  // saved.
  TRY(prepare_library(*db));
  // The known devices are forgotten before sync.json says on: a failure here leaves sync off,
  // instead of an error answered for a sync that then starts anyway.
  sync->with_live([](LiveSyncState& live) { live.rejoining = false; });
  TRY(reset_known_devices(*sync));
  // Starts from the current settings, so that fields this command doesn't touch are written back
  // unchanged. `rejoining` is cleared here as well as in the live state, because the two are held
  // separately.
  sync_service::SyncSettings settings = sync->settings();
  settings.enabled = true;
  settings.rejoining = false;
  // The deciding step: before it a failure leaves the setting as it was, and after it nothing
  // returns early until the state has been woken.
  TRY(sync->write_sync_settings(settings));
  sync->log->append_now("sync turned on");
  clear_sync_hold(*sync);
  sync->wake().wake();
  return emit_status(app, sync, *context);
}

// Turns sync off in a fixed order: setting, client, kept sign-in, live state, wake. If the setting
// can't be written, the command returns with the client still running and the rest untouched.
SyncAnswer turn_sync_off(const App& app, const std::shared_ptr<SyncState>& shared, const SyncContext& context) {
  SyncState& sync = *shared;
  sync_service::SyncSettings settings = sync.settings();
  settings.enabled = false;
  settings.rejoining = false;
  TRY(sync.write_sync_settings(settings));
  sync.log->append_now("sync turned off");
  // Dropped after the client lock is let go: dropping asks the client to stop.
  { auto client = sync.take_client(); }
  // A sign-in kept for the next client would otherwise still be there if sync were turned on again
  // soon, and start over without being asked.
  sync.with_start_over_handoff([](std::optional<sync_service::StartOverSignIn>& kept) { kept.reset(); });
  sync.with_live([](LiveSyncState& live) {
    sync_service::reset_live_state(live);
    live.error.reset();
    live.rejoining = false;
  });
  sync.wake().wake();
  return emit_status(app, shared, context);
}

SyncAnswer disable_sync(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context) {
  return turn_sync_off(app, sync, *context);
}

SyncAnswer approve_device(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                          std::string device) {
  return send_with_device(app, sync, *context, device, [](sync::Uuid id) { return ServiceRequest::Approve{id}; });
}

SyncAnswer reject_device(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                         std::string device) {
  return send_with_device(app, sync, *context, device, [](sync::Uuid id) { return ServiceRequest::Reject{id}; });
}

SyncAnswer remove_device(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                         std::string device) {
  return send_with_device(app, sync, *context, device, [](sync::Uuid id) { return ServiceRequest::Remove{id}; });
}

SyncAnswer rename_device(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                         std::string device, std::string name) {
  const sync::Uuid id = TRY(device_argument(device));
  // Trimmed before it is clipped, so that leading spaces don't use up the allowed length. An empty
  // result is an error here, unlike in enable_sync, where it means that the present name is kept.
  const std::string clipped = sync::clip_device_name(trim_ascii_space(name));
  if (clipped.empty())
    return std::unexpected(error::invalid_request_error("A device needs a name"));
  sync_service::DeviceIdentity identity = sync->identity().current();
  // This device's own name is saved before the client is asked, so it stays changed even when the
  // request can't be sent afterwards.
  if (id == identity.device) {
    identity.name = clipped;
    TRY(sync->identity().save(identity));
  }
  if (sync->running_sync_client())
    return send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::RenameDevice{id, clipped}});
  // This device is renamed while sync is off too; the others only through a running client.
  if (id != sync->identity().current().device)
    return std::unexpected(not_running());
  return emit_status(app, sync, *context);
}

// What the page calls the main computer is the hub in the requests to the client.
SyncAnswer request_main(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context) {
  return send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::RequestHub{}});
}

SyncAnswer answer_main_request(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                               bool allow) {
  return send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::AnswerHubRequest{allow}});
}

SyncAnswer join_sync_again(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context) {
  // Sent first, so that without a running client nothing below is changed. The status it answers
  // is dropped, because the flag and the notices change after it; the one computed at the end
  // shows them.
  TRY(send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::JoinAgain{}}));
  // Set in the live state and then saved with the settings. A failed save doesn't fail the
  // command, as the request is already with the client.
  sync->with_live([](LiveSyncState& live) { live.rejoining = true; });
  sync->log->append_now("join again: asked to pair with the main computer");
  (void)sync->save_sync_settings();
  // Notices about an earlier start over no longer apply once this device asks to join again; the
  // other notices stay. The number erased decides whether the file is written: two erased gives
  // true and a save, none gives false and no write.
  const bool removed = sync->with_live([](LiveSyncState& live) {
    return std::erase_if(live.notices.list, [](const sync_service::SyncNotice& notice) {
             return std::holds_alternative<sync_service::StartedOver>(notice);
           }) > 0;
  });
  if (removed)
    TRY(sync->save_notices());
  return emit_status(app, sync, *context);
}

SyncAnswer sync_now(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context) {
  if (!sync->settings().enabled)
    return std::unexpected(error::invalid_request_error("Sync is off"));
  // Without a phase this is false, so a client that has not reported one yet is asked for an
  // ordinary sync.
  const bool pending = sync->with_live([](LiveSyncState& live) {
    return live.phase && live.phase->kind == sync_service::ConnectionPhase::Kind::Pending;
  });
  // A device still waiting to be paired can't sync yet, so the same command asks for the pairing
  // again instead.
  if (sync->running_sync_client()) {
    if (pending)
      return send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::PairWithHub{}});
    return send_sync_request(app, sync, *context, ServiceRequest{ServiceRequest::SyncNow{}});
  }
  // Sync is on but no client is running, so there is nobody to ask. Clearing the hold and waking
  // lets a new attempt begin; the status is answered without waiting for that attempt.
  TRY(sync->ensure_device_identity());
  clear_sync_hold(*sync);
  sync->wake().wake();
  return emit_status(app, sync, *context);
}

SyncAnswer dismiss_sync_notice(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                               std::string id) {
  // An id that matches no notice removes nothing, writes nothing and still answers the status, so
  // dismissing the same notice twice succeeds.
  const bool removed = sync->with_live([&](LiveSyncState& live) {
    return std::erase_if(live.notices.list, [&](const sync_service::SyncNotice& notice) {
             return sync_service::notice_id(notice) == id;
           }) > 0;
  });
  if (removed)
    TRY(sync->save_notices());
  return emit_status(app, sync, *context);
}

std::expected<events::Json, error::CommandError> get_sync_account(const App& app, std::shared_ptr<SyncState> sync,
                                                                  std::shared_ptr<SyncContext> context,
                                                                  std::shared_ptr<account::AccountState> account) {
  if (context->service_address.empty())
    return std::unexpected(error::invalid_request_error("This build has no sync service"));
  // The account endpoint's address is derived from the sync address; there is none when that isn't
  // a WebSocket address.
  const auto address = sync_service::sync_account_address(context->service_address);
  if (!address)
    return std::unexpected(error::command_error_new(ErrorCode::internal, std::nullopt,
                                                    "The sync service's address is not ws:// or wss://"));
  // With no redirects allowed, the bearer token isn't carried on to another address that an answer
  // might name.
  const net::Service service{.host = *address,
                             .connect_timeout = account::ServiceClient::kConnectTimeout,
                             .total_timeout = account::ServiceClient::kTotalTimeout,
                             .user_agent = "TessalyTack/" + context->app_version,
                             .max_redirects = 0,
                             .authority = context->test_authority,
                             .plain_http_to_loopback = true};
  std::optional<net::Response> response;
  // At most two passes. A first answer of 401 leads to a forced renewal and a second request; 200
  // or 503 ends the loop at once. A second 401 also ends it and is judged below like other
  // statuses. Failures without an answer return from inside, so `response` is set after the loop.
  for (const auto renewal : {account::Renewal::when_due, account::Renewal::forced}) {
    const auto token = TRY(account->refresh_session(renewal));
    // A renewal that fails has already returned through TRY; no token without an error means that
    // nobody is signed in.
    if (!token)
      return std::unexpected(
          error::command_error_new(ErrorCode::invalid_request, ErrorDetail::signed_out, "Not signed in"));
    net::Request request;
    request.address = *address;
    request.headers = {"Authorization: Bearer " + *token, "X-Tessaly-Proto: 2"};
    auto answer = net::send_and_wait(app.runtime().transfers(), service, std::move(request));
    if (!answer)
      return std::unexpected(account::transport_error(answer.error()));
    response = std::move(*answer);
    // A refused token is renewed once, whatever time it had left.
    if (response->status != 401)
      break;
  }
  return sync_service::sync_account_from_answer(response->status, response->body, sync->identity().current().device);
}

std::expected<std::string, error::CommandError> send_start_over_code(std::shared_ptr<account::AccountState> account) {
  return account->send_code_to_account();
}

SyncAnswer start_over(const App& app, std::shared_ptr<SyncState> sync, std::shared_ptr<SyncContext> context,
                      std::shared_ptr<account::AccountState> account, std::string code) {
  if (!sync->settings().enabled)
    return std::unexpected(error::invalid_request_error("Sync is off"));
  // With a client running, the code is exchanged for a fresh token and sent straight away; nothing
  // is kept for later.
  if (const auto send = sync->running_sync_client()) {
    const std::string token = TRY(account->verify_sign_in_code_request(code));
    sync->with_live([](LiveSyncState& live) { live.error.reset(); });
    if (!send(sync::ClientRequest{sync::ClientRequest::StartOver{token}}))
      return std::unexpected(not_running());
    sync->log->append_now("start over: signed in again, sent to the running client");
    return emit_status(app, sync, *context);
  }
  const auto hold = sync->with_live([](LiveSyncState& live) { return live.hold; });
  // Starting over helps when there is no hold, or when the hold is Auth or Revoked. Other holds
  // are refused before the code is verified, so the code isn't spent on an attempt that can't
  // work.
  if (hold && *hold != sync_service::StopReason::Auth && *hold != sync_service::StopReason::Revoked)
    return std::unexpected(error::invalid_request_error("Sync is paused for a reason starting over doesn't change"));
  const std::string token = TRY(account->verify_sign_in_code_request(code));
  TRY(sync->ensure_device_identity());
  // Kept before the hold is cleared and the state woken, so that a client started by the wake can
  // find it. The time comes from the steady clock, so a change of the system time doesn't alter
  // the sign-in's age.
  sync->with_start_over_handoff([&](std::optional<sync_service::StartOverSignIn>& kept) {
    kept = sync_service::StartOverSignIn{token, context->clock->steady_now()};
  });
  sync->log->append_now(fmt::format("start over: signed in again, kept for the next client (stop {})",
                                    hold ? sync_service::stop_reason_name(*hold) : std::string("none")));
  clear_sync_hold(*sync);
  sync->wake().wake();
  const auto around = surroundings(app, sync, *context);
  // A client may have come up since the lookup above, so the hand-over is tried at once and not
  // only when the timer ends.
  sync_service::hand_over_start_over(around);
  // One more look once the sign-in is past its time: a sign-in still kept then is thrown away.
  auto timer =
      std::make_shared<boost::asio::steady_timer>(app.runtime().io_executor(), sync_service::kStartOverFollowUp);
  // The handler holds the timer, which would otherwise be destroyed on return and cancel its own
  // wait. A cancelled wait arrives with an error and does nothing. The hand-over is run as a task
  // because it takes the sync state's locks.
  timer->async_wait(
      [timer, around, token = app.deliveries(), &runtime = app.runtime()](const boost::system::error_code& error) {
        if (!error)
          (void)token.deliver([&] { runtime.run_task([around] { sync_service::hand_over_start_over(around); }); });
      });
  return emit_status(app, sync, *context);
}

std::expected<std::string, error::CommandError> copy_sync_report(const App& app, std::shared_ptr<SyncState> sync,
                                                                 std::shared_ptr<SyncContext> context) {
  return sync_service::sync_report_text(surroundings(app, sync, *context));
}

std::expected<void, error::CommandError> reveal_sync_log(std::shared_ptr<SyncState> sync,
                                                         std::shared_ptr<ShellPort> shell) {
  // Gives lines still waiting up to 500 ms to reach the file, so that the log shown includes the
  // latest ones.
  sync->log->flush(std::chrono::milliseconds(500));
  const fs::path& log = sync->log->path();
  std::error_code missing;
  // The form with an error code doesn't throw; a log that can't be examined is treated as missing
  // and its folder is opened instead.
  if (fs::exists(log, missing)) {
    std::error_code error;
    // Links are resolved so that the file manager selects the real file; if that fails, the path
    // is used as it stands.
    const fs::path shown = fs::canonical(log, error);
    if (auto revealed = shell->show_file(error ? log : shown); !revealed)
      return std::unexpected(error::error_from_opener(revealed.error()));
    return {};
  }
  // A bare file name has no parent: "logs/a.log" gives "logs", but "a.log" gives an empty path,
  // which can't be opened.
  const fs::path folder = log.parent_path();
  if (folder.empty())
    return std::unexpected(error::command_error_new(ErrorCode::internal, std::nullopt, "the sync log has no folder"));
  std::error_code error;
  // The folder may not exist before the first log is written. One that is already there is no
  // error.
  fs::create_directories(folder, error);
  if (error)
    return std::unexpected(error::command_error_new(ErrorCode::internal, std::nullopt, error.message()));
  if (auto opened = shell->open(folder.string()); !opened)
    return std::unexpected(error::error_from_opener(opened.error()));
  return {};
}

} // namespace tessalytack::commands
