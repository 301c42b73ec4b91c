/*
 * Decides in repeated passes whether a sync client should run, and starts, keeps or stops it. A
 * pass reads the settings and the relay address, prepares the library as one of the library's own
 * steps, then compares the account, the replica and two flags with the client in the slot. It
 * answers with the seconds to wait before the next pass; a wake from a sign-in, a sign-out or the
 * credential step cuts that wait short. Passes, credential step and destructor share one Shared,
 * whose stopping flag has to be set before the loop is stopped, so that a late pass starts no
 * client.
 */
#include "sync_client/controller.hpp"

#include "base/files.hpp"
#include "commands/sync/sync_commands.hpp"
#include "sync/crypto/device_key.hpp"
#include "sync/net/reconnect.hpp"
#include "sync_client/client_workers.hpp"
#include "sync_client/pass_loop.hpp"
#include "sync_service/baseline.hpp"
#include "sync_service/client_events.hpp"
#include "sync_service/key_file.hpp"
#include "sync_service/start_over.hpp"
#include "sync_service/sync_library.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <vector>

namespace tessalytack::sync_service {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Answers none for any character outside the URL alphabet, '=' included, so the caller strips
// padding first. Empty text gives an empty vector, not none.
std::optional<std::vector<std::uint8_t>> decode_base64url(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '-')
      value = 62;
    else if (c == '_')
      value = 63;
    if (value < 0)
      return std::nullopt;
    // At most 6 bits wait here before a character and 12 after it. Bits already written out stay
    // above them and run off the top of the unsigned buffer, which is well defined; the 0xff mask
    // keeps them out of the next byte.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // "eyJ" is 30, 50, 9. After 'y' the buffer is 30 * 64 + 50 = 1970 with 12 bits; shifted right
    // by 4 that is 123, '{'. After 'J' there are 10 bits, and the 8 above the last 2 give 34, a
    // quote mark. The 2 left over are dropped at the end.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // One character alone cannot end a group: it holds less than a byte.
  if (bits >= 6)
    return std::nullopt;
  return out;
}

} // namespace

// Gives none for each malformed shape instead of throwing, so callers can compare the result with
// an account id directly. A token with a single dot is read too: all after that dot is then the
// segment.
std::optional<std::string> token_subject(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos)
    return std::nullopt;
  std::string_view segment = token.substr(first + 1);
  if (const auto second = segment.find('.'); second != std::string_view::npos)
    segment = segment.substr(0, second);
  while (segment.ends_with('='))
    segment.remove_suffix(1);
  const auto bytes = decode_base64url(segment);
  if (!bytes)
    return std::nullopt;
  // The last argument turns parse exceptions off: malformed text, or the empty input of an empty
  // segment, comes back as a discarded value.
  const auto claims = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  if (claims.is_discarded() || !claims.is_object())
    return std::nullopt;
  const auto sub = claims.find("sub");
  if (sub == claims.end() || !sub->is_string())
    return std::nullopt;
  return sub->get<std::string>();
}

namespace {

using Shared = SyncController::Shared;

// What the library step hands to the rest of the pass. The replica is compared with the running
// client's to notice a changed library; the counter may be none while the library is still usable.
struct Prepared {
  Uuid replica;
  std::optional<std::int64_t> own_counter;
};

// Keeps the connection for the whole preparation, so the replica and the counter are read under
// one hold. None makes finish_pass count the library as unusable and stop a running client.
std::optional<Prepared> prepare_sync_library(Shared& shared, library_db::DbState& db) {
  auto held = db.conn();
  if (!held)
    return std::nullopt;
  auto replica = ensure_sync_baseline(**held);
  if (!replica) {
    fmt::print(stderr, "Sync cannot use the library: {}\n", replica.error().message());
    const bool no_tables = std::holds_alternative<sync::NoSyncTables>(replica.error().kind);
    shared.sync().log->append_now(no_tables ? "library has no sync tables" : "library could not be prepared");
    return std::nullopt;
  }
  // Three cases stay apart: a failed read leaves none, a read that finds no counter gives 0, and
  // otherwise the counter itself is kept. A failed read does not fail the preparation.
  std::optional<std::int64_t> counter;
  if (auto read = own_replica_counter(**held))
    counter = read->value_or(0);
  return Prepared{*replica, counter};
}

// The account the library's key file was kept for; none without a readable file or account.
std::optional<std::string> key_file_account(const std::filesystem::path& path) {
  const auto text = files::read(path);
  if (!text)
    return std::nullopt;
  // A parse failure gives a discarded value, which is not an object, so the test below covers it
  // as well.
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (!record.is_object() || !record.contains("account") || !record["account"].is_string())
    return std::nullopt;
  std::string account = record["account"].get<std::string>();
  if (account.empty())
    return std::nullopt;
  return account;
}

// A library synced under another account keeps nothing of that account's devices: the new
// account's relay lists its own, as for a replaced library.
void forget_other_accounts_devices(Shared& shared, library_db::DbState& db, const std::string& account,
                                   bool client_was_for_another) {
  SyncState& sync = shared.sync();
  const auto kept_for = key_file_account(sync.key_file_path);
  // Either sign is enough to go on: the client just taken out served another account, or the key
  // file names another one. With no such client, a missing or unreadable key file counts as no
  // sign and nothing is forgotten.
  if (!client_was_for_another && (!kept_for || *kept_for == account))
    return;
  auto held = db.conn();
  if (!held)
    return;
  auto state = sync::load_library_state(**held);
  // With neither a roster nor a hub stored there is nothing to forget, so no save is made and no
  // line is logged.
  if (!state || (!state->roster && !state->hub))
    return;
  state->roster.reset();
  state->hub.reset();
  // Saved before the key file and the live record are touched: when saving fails, both still agree
  // with what the library holds.
  if (auto saved = sync::save_library_state(**held, *state); !saved) {
    fmt::print(stderr, "Sync cannot use the library: {}\n", saved.error().message());
    return;
  }
  sync.log->append_now("another account: the library starts from an empty device list and no hub");
  // The other account's key goes aside with its devices, so that this account's are kept later.
  if (kept_for && *kept_for != account)
    (void)remove_key_file(sync.key_file_path, *kept_for);
  sync.with_live([](LiveSyncState& live) {
    live.directory.clear();
    live.hub.reset();
  });
}

// The credential step before each connection attempt: the account's token while it is still the
// account the client started for.
std::expected<std::string, std::string> sync_credentials(Shared& shared, const std::string& account, bool force) {
  // Three outcomes, tested in this order below: an error from the account service, an empty
  // optional when nobody is signed in, or a token. The token may be looked at only after the first
  // two are ruled out.
  auto token = shared.parts.account->refresh_session(force ? account::Renewal::forced : account::Renewal::when_due);
  std::string kind;
  if (!token)
    kind = "failed (the account service)";
  else if (!*token)
    kind = "none (signed out)";
  else if (token_subject(**token) == account)
    kind = "ok";
  else
    kind = "another account signed in";
  // An unforced success is not logged, so ordinary connection attempts leave no line; failures and
  // forced renewals do.
  if (kind != "ok" || force)
    shared.sync().log->append_now(fmt::format("credentials{}: {}", force ? " refreshed" : "", kind));
  if (kind == "ok")
    return **token;
  if (kind == "none (signed out)") {
    // No session stops the client: the controller shows it paused until someone signs in.
    shared.sync().wake().wake();
    return std::unexpected(std::string("no account credentials"));
  }
  // No wake here, unlike the other two refusals: a failing account service says nothing about who
  // is signed in, so the controller has no new choice to make.
  if (kind == "failed (the account service)")
    return std::unexpected("the account service: " + token.error().message);
  // The woken pass finds that the slot's account differs from the token's subject and replaces the
  // client.
  shared.sync().wake().wake();
  return std::unexpected(std::string("the account changed"));
}

} // namespace

// Refreshing a session may block, so it runs on the blocking pool while this coroutine is
// suspended, and the answer is carried back to the coroutine's own executor.
asio::awaitable<std::expected<std::string, std::string>> AccountCredentials::token(bool renew) {
  using Answer = std::expected<std::string, std::string>;
  auto strand = co_await asio::this_coro::executor;
  // Local copies, which the blocking job copies again: it never reaches through `this`, and its
  // hold on Shared keeps the account state there until it has answered.
  std::shared_ptr<Shared> shared = shared_;
  std::string account = account_;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Answer)>(
      [&](auto handler) {
        // The handler can be moved but not copied and has to be called once, so it is moved from
        // job to posted step, and both lambdas are mutable.
        shared->app().runtime().run_blocking([handler = std::move(handler), strand, shared, account, renew]() mutable {
          Answer answer = sync_credentials(*shared, account, renew);
          // Posted rather than called here: the coroutine then resumes on its strand and not on a
          // blocking thread.
          asio::post(strand, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
        });
      },
      asio::use_awaitable);
}

namespace {

// Gathered by finish_pass for one start. The replica and the counter come from the same
// preparation of `db`, so they have to be passed on together.
struct ClientRequestToStart {
  std::optional<std::int64_t> own_counter;
  DeviceIdentity identity;
  std::string account;
  std::shared_ptr<library_db::DbState> db;
  Uuid replica;
  std::uint64_t number = 0;
};

// Starts the connection and the workers and returns the handle; placing it in the slot is left to
// the caller. The `replaced` and `finished` flags are shared objects, so the handle in the slot
// shows later passes what the runs set in them.
std::unique_ptr<RunningClient> start_sync_client(const std::shared_ptr<Shared>& shared, ClientRequestToStart request) {
  auto client = std::make_unique<RunningClient>();
  // The identity was loaded just before, so a key that does not load here counts as a broken
  // invariant and ends the process instead of being reported as a failed start.
  auto key = sync::crypto::load_device_key(request.identity.key);
  if (!key) {
    fmt::print(stderr, "the stored key was checked when read\n");
    std::abort();
  }
  sync::SessionConfig config{.account = request.account,
                             .device_name = request.identity.name,
                             .app = shared->parts.context->app_version,
                             .platform = "linux",
                             .device = request.identity.device,
                             .signing_key = std::move(*key)};
  // The connection borrows the session, the store and the credentials inside this object. The
  // local pointer ends with this function, so it is the workers' copy that keeps them alive until
  // the connection's last event.
  auto run = std::make_shared<ClientRun>(shared, std::move(config), request.db, request.replica, client->replaced,
                                         KeyFileLink{shared->sync().key_file_path, request.account});
  sync::net::NetConfig net;
  net.relay_url = shared->parts.context->service_address;
  net.test_authority = shared->parts.context->test_authority;
  io::Runtime& runtime = shared->app().runtime();
  sync::net::start_connection_task(runtime.io_executor(), sync::net::ClientParts{.config = net,
                                                                                 .session = run->shared,
                                                                                 .serial = runtime.make_serial(),
                                                                                 .credentials = run->credentials,
                                                                                 .requests = run->requests,
                                                                                 .events = run->events,
                                                                                 .clock = runtime.clock()});
  start_client_workers(shared, run,
                       ClientWorkers{.number = request.number,
                                     .replaced = client->replaced,
                                     .finished = client->finished,
                                     .db = request.db,
                                     .own_counter = request.own_counter});
  client->account = request.account;
  client->replica = request.replica;
  client->number = request.number;
  // Both functions capture the request queue alone, not the whole run, so a handle that is kept
  // longer does not keep the session or the library store. Closing the queue is how the client is
  // asked to stop.
  client->send = [requests = run->requests](sync::ClientRequest r) { return requests->send(std::move(r)); };
  client->stop = [requests = run->requests] { requests->close(); };
  return client;
}

// Takes the client out of the slot, if there is one, and lets it go; with an empty slot just the
// outcome is logged. Passes may therefore call it again and again while sync stays off.
void stop_with(Shared& shared, std::string_view outcome) {
  SyncState& sync = shared.sync();
  sync.log_supervisor_outcome(outcome);
  auto client = sync.take_client();
  if (client) {
    sync.log->append_now(fmt::format("client {} stopped: {}", client->number, outcome));
    // Under a hold the live record is left as it is, so that later passes still find the hold and
    // the status can still show it.
    sync.with_live([](LiveSyncState& live) {
      if (!live.hold)
        reset_live_state(live);
    });
  }
  client.reset();
}

// What a pass found before it chose: the settings, the relay, and the library it prepared.
struct PassStart {
  // `relay` means that a service address is set. `db` stays null when sync is off, no relay is set
  // or no library is open, and `prepared` can have a value only when `db` does.
  bool enabled = false;
  bool relay = false;
  std::shared_ptr<library_db::DbState> db;
  std::optional<Prepared> prepared;
};

// The pass after the library's preparation, on the loop's queue; answers how long to wait
// before the next.
std::chrono::seconds finish_pass(const std::shared_ptr<Shared>& shared, PassStart start) {
  SyncState& sync = shared->sync();
  if (shared->stopping)
    return 0s;
  const bool enabled = start.enabled;
  const bool relay = start.relay;
  const std::shared_ptr<library_db::DbState> db = std::move(start.db);
  const std::optional<Prepared> prepared = std::move(start.prepared);
  // Covers a library that is not open as well as one whose preparation failed or was dropped.
  const bool unusable = enabled && relay && !prepared;
  // Sync off counts as ready, since nothing is asked of the library; sync on without a relay
  // counts as not ready; with both, it is ready exactly when the preparation succeeded.
  sync.library_ready.store(enabled && relay ? !unusable : !enabled);
  const bool held = sync.with_live([](LiveSyncState& live) { return live.hold.has_value(); });

  std::optional<std::string_view> outcome;
  if (!enabled)
    outcome = "sync off";
  else if (!relay)
    outcome = "no relay in this build";
  else if (unusable)
    outcome = "no library ready";
  else if (held)
    outcome = "stopped until the person acts";
  // Past this block `prepared` has a value and `db` is not null; the uses of both further down
  // rely on it.
  if (outcome) {
    stop_with(*shared, *outcome);
    (void)shared->emit_status();
    return 300s;
  }

  // The refresh can fail without meaning a sign-out. Such an error leaves `signed_out` false and
  // falls through to the subject test below.
  auto token = shared->parts.account->refresh_session(account::Renewal::when_due);
  const bool signed_out = token && !*token;
  sync.with_live([&](LiveSyncState& live) { live.signed_out = signed_out; });
  if (signed_out) {
    // Nobody signed in (or the refresh was refused): the client stops instead of retrying for
    // ever, and the page shows sync paused until someone signs in.
    stop_with(*shared, "no account token");
    (void)shared->emit_status();
    return 60s;
  }
  const std::optional<std::string> subject = token ? token_subject(**token) : std::nullopt;
  // Reached when the account service failed or the token has no readable subject. Neither shows
  // that the account changed, so a running client is left alone and the next pass tries again in a
  // minute.
  if (!subject) {
    sync.log_supervisor_outcome("no account token");
    (void)shared->emit_status();
    return 60s;
  }

  std::unique_ptr<RunningClient> old;
  {
    bool keeps = false;
    sync.with_client([&](std::unique_ptr<RunningClient>& slot) {
      // All five conditions have to hold to keep the client. A wake that changed nothing therefore
      // ends here without breaking the connection.
      keeps = slot && slot->account == *subject && slot->replica == prepared->replica && !slot->replaced->load() &&
              !slot->finished->load();
    });
    if (keeps) {
      sync.log_supervisor_outcome("running");
      hand_over_start_over(shared->surroundings());
      (void)shared->emit_status();
      return 300s;
    }
  }
  // Read again because the preparation and the token refresh take time, in which sync may have
  // been turned off or a hold set. The wait of 0 seconds brings a fresh pass that logs the fitting
  // outcome and stops what has to stop.
  const bool wanted =
      sync.settings().enabled && !sync.with_live([](LiveSyncState& live) { return live.hold.has_value(); });
  if (!wanted) {
    sync.log_supervisor_outcome("not started: changed while waiting");
    (void)shared->emit_status();
    return 0s;
  }
  // Loaded before the slot is emptied, so a failure here leaves the slot as it was.
  auto identity = sync.identity().load();
  if (!identity) {
    fmt::print(stderr, "Sync cannot keep this device's identity: {}\n", identity.error().message);
    sync.log_supervisor_outcome("this device's identity can't be kept");
    return 60s;
  }
  // The controller is ending (its wait for this pass ran out): no client is started any more.
  if (shared->stopping)
    return 0s;
  // The old client leaves the slot but lives until the reset below, because its account and
  // replica are still needed. The other account's devices are forgotten before the new client
  // starts, so it does not begin with them. Without an old client, the key file alone decides.
  old = sync.take_client();
  forget_other_accounts_devices(*shared, *db, *subject, old && old->account != *subject);
  if (old) {
    // The default stands when account and replica match and the library was not replaced: of the
    // conditions for keeping the client, the finished flag is then the one left.
    std::string_view why = "it had finished";
    if (old->account != *subject)
      why = "another account";
    else if (old->replica != prepared->replica)
      why = "another library";
    else if (old->replaced->load())
      why = "library replaced";
    sync.log->append_now(fmt::format("client {} stopped: {}", old->number, why));
    old.reset();
  }
  // fetch_add answers the value before the addition: with 4 stored, 5 is stored and this client is
  // number 5.
  const std::uint64_t number = sync.latest_client_number.fetch_add(1) + 1;
  sync.log_supervisor_outcome("running");
  sync.log->append_now(fmt::format("client {} started for device {}", number, short_device_id(identity->device)));
  // Has to come before the start: the new client's event worker writes into this record, and a
  // later reset could wipe its first events.
  sync.with_live([&](LiveSyncState& live) {
    reset_live_state(live);
    live.this_device = identity->device;
  });
  auto client = start_sync_client(shared, ClientRequestToStart{.own_counter = prepared->own_counter,
                                                               .identity = *identity,
                                                               .account = *subject,
                                                               .db = db,
                                                               .replica = prepared->replica,
                                                               .number = number});
  // The client is built before the slot is entered, so only a pointer is moved inside. Its
  // connection and workers may already be running by now.
  sync.with_client([&](std::unique_ptr<RunningClient>& slot) { slot = std::move(client); });
  hand_over_start_over(shared->surroundings());
  (void)shared->emit_status();
  return 300s;
}

// One pass: the library is prepared as a library step, and the pass goes on on the loop's queue.
void controller_pass(const std::shared_ptr<Shared>& shared, jobs::Run& loop, PassLoop::Done done) {
  // Reads the settings once for the whole pass; finish_pass looks at them again before it starts a
  // client. The relay counts as present when the address is not empty.
  PassStart start{.enabled = shared->sync().settings().enabled,
                  .relay = !shared->parts.context->service_address.empty(),
                  .db = nullptr,
                  .prepared = std::nullopt};
  if (start.enabled && start.relay)
    start.db = shared->library();
  // Nothing to prepare, so the pass finishes in this same step, and finish_pass works out which
  // reason applies.
  if (!start.db) {
    done(finish_pass(shared, std::move(start)));
    return;
  }
  // A copy of its own, because `start` is moved into the completion below while the library step
  // still needs the database.
  const auto db = start.db;
  // The outer optional tells whether the step ran, the inner one whether the preparation
  // succeeded; both kinds of none are folded into one. The completion holds the loop's run, on
  // whose queue the pass goes on.
  jobs::Completion<std::optional<Prepared>> prepared(
      loop.shared_from_this(),
      [shared, start = std::move(start), done = std::move(done)](std::optional<std::optional<Prepared>> ready) mutable {
        // A step dropped unrun (the program ending) leaves the library unusable.
        start.prepared = ready ? *ready : std::nullopt;
        done(finish_pass(shared, std::move(start)));
      });
  db->steps().run(
      [shared, db, prepared = std::move(prepared)]() mutable { prepared(prepare_sync_library(*shared, *db)); });
}

} // namespace

// The sign-in and sign-out hooks capture the sync state alone, so they may be called after the
// controller is gone.
std::unique_ptr<SyncController> SyncController::start(ControllerParts parts) {
  auto shared = std::make_shared<Shared>();
  shared->parts = std::move(parts);
  // A sign-out stops the client at once rather than at its next connection, and a sign-in
  // starts one at once rather than after the wait between passes.
  shared->parts.account->when_signed_out([sync = shared->parts.sync] { sync->wake().wake(); });
  shared->parts.account->when_signed_in([sync = shared->parts.sync] { sync->wake().wake(); });
  // A deleted account turns sync off as the page's disable_sync does.
  shared->parts.account->turn_sync_off_with(
      [weak = std::weak_ptr<Shared>(shared)]() -> std::expected<void, error::CommandError> {
        // Held weakly because Shared owns the account state that stores this function: a strong
        // pointer would make a cycle. Once Shared is gone, the call answers success without doing
        // anything.
        const auto alive = weak.lock();
        if (!alive)
          return {};
        auto off = commands::turn_sync_off(alive->app(), alive->parts.sync, *alive->parts.context);
        if (!off)
          return std::unexpected(off.error());
        return {};
      });
  return std::unique_ptr<SyncController>(new SyncController(std::move(shared)));
}

SyncController::SyncController(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
  // The pass holds Shared strongly, so a pass that outlasts the destructor's wait still finds it.
  // The ticket counts the loop among loop_runs until the loop is destroyed, which is what the
  // destructor waits for.
  loop_ = PassLoop::start(
      shared_->runtime(),
      [shared = shared_](jobs::Run& loop, PassLoop::Done done) { controller_pass(shared, loop, std::move(done)); },
      shared_->loop_runs.hold(shared_->loop_runs.lock()));
  // Weak, so that the listener does not keep the loop, and with it the ticket, alive.
  shared_->sync().wake().set_listener([weak = std::weak_ptr<PassLoop>(loop_)] {
    if (const auto loop = weak.lock())
      loop->wake();
  });
}

// The order matters: first the hooks that could ask for more work are removed, then the loop ends,
// and the client is taken last. Taken earlier, it could be followed by one that a pass still under
// way had started.
SyncController::~SyncController() {
  shared_->parts.account->turn_sync_off_with(nullptr);
  // Set before the loop stops: finish_pass tests it on entry and again just before it takes the
  // old client and starts another.
  shared_->stopping = true;
  shared_->sync().wake().set_listener(nullptr);
  // The pass under way ends first, so that no client is started after the one taken below (a
  // pass still waiting on the account service after the wait starts none).
  loop_->stop();
  // This reference has to go before the wait: the loop carries its ticket as a member, so holding
  // on to it here would use up the full 30 seconds.
  loop_.reset();
  (void)shared_->loop_runs.wait_until_idle_for(std::chrono::seconds(30));
  { auto client = shared_->sync().take_client(); }
  // The connection ends soon after its stop request; should the runtime keep it from reporting
  // that, the controller stops waiting for its worker a while later.
  (void)shared_->client_runs.wait_until_idle_for(std::chrono::seconds(5));
}

} // namespace tessalytack::sync_service
