// Sync clients (library, session, connection task) through the relay stand-in in this process, on
// loopback over plain ws:
// - an edit committed on A until B reports ChangesApplied with it, 200 edits one after another:
//   p50_ms and p99_ms, beside the floor timed in the same run on the same stand-in, a bare frame
//   of the size of A's frames written by one bare device until another reads it
//   (floor_p50_ms, floor_p99_ms); goal p99_ms at most floor_p99_ms + 200. The argument says how
//   the edits come: 0, a quarter of a second apart, slower than the send limiter's share for two
//   devices (7.5 messages a second), as a person edits; 1, back to back, so that the limiter
//   paces them at one message each; 2, back to back with the limiter lifted, which leaves the
//   clients' own part;
// - twenty clients that were online when the stand-in restarts on the same port with its
//   registry: the time from the restart until every one reports Online (all_online_ms), beside
//   the longest first wait the clients' back-off chose (longest_wait_ms), before which that
//   client cannot be back.

#include "base/clock.hpp"
#include "io/runtime.hpp"
#include "sync/crypto/primitives.hpp"
#include "sync/net/reconnect.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/sync/session_network.hpp"
#include "tests/sync_net/bare_relay_client.hpp"
#include "tests/sync_net/fixed_token.hpp"
#include "tools/stand_ins/relay_stand_in.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

using namespace tessalytack::sync;
namespace io = tessalytack::io;
namespace stand_ins = tessalytack::stand_ins;
namespace records = tessalytack::records;
namespace support = tessalytack::sync::testing;
using tessalytack::SystemClock;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kEdits = 200;
constexpr int kCrowd = 20;
constexpr std::size_t kBookmarks = 20;

std::string token_for(const std::string& account) {
  const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch());
  return stand_ins::sign_token(
      {.sub = account, .email = account + "@example.com", .exp = expires.count(), .session = "bench"});
}

// One sync client over a library of its own, as the program runs one.
struct Client {
  Client(const std::filesystem::path& folder, int n, const std::string& account)
      : id(support::device_id(n)), replica(folder / fmt::format("client{}", n),
                                           support::uuid(fmt::format("{:08d}-0000-4000-8000-000000000000", n))),
        store(replica.db()), session(session_new(SessionConfig{account, fmt::format("Client {}", n), "tessalytack 1.0",
                                                               "linux", id, support::key_of(n)},
                                                 crypto::system_random())),
        shared{.mutex = {}, .session = session, .store = store}, credentials(token_for(account)) {}

  void start(io::Runtime& runtime, const net::NetConfig& config, const tessalytack::Clock& clock) {
    net::start_connection_task(runtime.io_executor(), net::ClientParts{.config = config,
                                                                       .session = shared,
                                                                       .serial = runtime.make_serial(),
                                                                       .credentials = credentials,
                                                                       .requests = requests,
                                                                       .events = events,
                                                                       .clock = clock});
  }
  // Ends the task and waits for its last event, so that nothing it borrows goes first. A busy
  // hub writes what its last steps asked for at the limiter's pace before it stops.
  void stop() {
    requests->close();
    const auto until = Steady::now() + 120s;
    while (Steady::now() < until)
      if (auto event = events->next(100ms); event && std::holds_alternative<net::ConnectionStopped>(event->body))
        return;
  }

  // Takes the events that came so far: whether the latest phase is Online, when the first
  // Online came and the first back-off wait since these were last cleared.
  void look() {
    for (auto& event : events->drain()) {
      const auto* session_event = std::get_if<SessionEvent>(&event.body);
      if (const auto* retry = std::get_if<net::RetryScheduled>(&event.body); retry && !first_wait)
        first_wait = retry->delay;
      if (!session_event)
        continue;
      if (const auto* phase = std::get_if<SessionEvent::PhaseChanged>(&session_event->body)) {
        online = phase->phase.kind == SessionPhase::Kind::Online;
        if (online && !online_at)
          online_at = Steady::now();
      }
    }
  }

  Uuid id;
  support::Replica replica;
  support::LibrarySessionStore store;
  SyncSession session;
  net::SharedSession shared;
  net::testing::FixedToken credentials;
  std::shared_ptr<net::RequestQueue> requests = std::make_shared<net::RequestQueue>();
  std::shared_ptr<net::EventQueue> events = std::make_shared<net::EventQueue>();
  bool online = false;
  std::optional<Steady::time_point> online_at;
  std::optional<net::Duration> first_wait;
};

// The clients of one account, all active members of one library with client 1 as hub, behind a
// stand-in that keeps its registry in the folder.
class Account {
public:
  Account(const std::string& name, int clients, const net::NetConfig& config = {}) : name_(name), config_(config) {
    options_.device_limit = static_cast<std::size_t>(clients) + 1;
    options_.registry_file = folder_.path() / "registry.json";
    relay_.emplace(options_);
    config_.relay_url = relay_->url();
    for (int n = 1; n <= clients; ++n)
      clients_.push_back(std::make_unique<Client>(folder_.path(), n, name));
  }
  ~Account() {
    for (auto& client : clients_)
      client->stop();
    runtime_.stop();
  }

  Client& client(int n) { return *clients_.at(static_cast<std::size_t>(n - 1)); }
  std::vector<std::unique_ptr<Client>>& clients() { return clients_; }
  stand_ins::RelayStandIn& relay() { return *relay_; }

  // One key and roster for all; the hub signs in first, so that the stand-in makes it the
  // account's hub, and the others are let in as if paired. False when not all came online.
  bool start() {
    Roster roster{client(1).id, {}};
    for (auto& member : clients_)
      roster_put(roster, RosterEntry{member->id, support::key_of(member->id.bytes[15]).public_key()});
    const EpochKey key{crypto::Key32{9}, 0};
    for (auto& member : clients_) {
      member->store.key = key;
      if (!member->store.save_library_state(LibraryState{key, client(1).id, roster}))
        return false;
    }
    client(1).start(runtime_, config_, clock_);
    if (!all_online({&client(1)}))
      return false;
    for (std::size_t i = 1; i < clients_.size(); ++i)
      clients_[i]->start(runtime_, config_, clock_);
    for (std::size_t i = 1; i < clients_.size(); ++i)
      if (!activate(*clients_[i]))
        return false;
    std::vector<Client*> everyone;
    for (auto& member : clients_)
      everyone.push_back(member.get());
    return all_online(everyone);
  }

  // The stand-in goes and comes back on the same port with its registry.
  void restart() {
    const auto port = config_.relay_url.substr(config_.relay_url.rfind(':') + 1);
    options_.port = static_cast<std::uint16_t>(std::stoul(port));
    relay_.reset();
    relay_.emplace(options_);
  }

  // Until each of `which` is Online, or with `again`, has reported Online since its record
  // was cleared.
  static bool all_online(const std::vector<Client*>& which, bool again = false) {
    // Twenty clients share the account's message rate: greeting each other takes a while.
    const auto until = Steady::now() + 300s;
    while (Steady::now() < until) {
      bool all = true;
      for (Client* member : which) {
        member->look();
        all = all && (again ? member->online_at.has_value() : member->online);
      }
      if (all)
        return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

private:
  // Waits for the client's sign-in as a pending device, then lets it in.
  bool activate(Client& member) {
    const auto until = Steady::now() + 30s;
    while (Steady::now() < until) {
      auto [status, answer] = relay_->administer(
          "POST", "/status", {{"account", name_}, {"device", member.id.text()}, {"status", "active"}});
      if (status == 200)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string name_;
  tessalytack::testing::TempDir folder_;
  stand_ins::RelayOptions options_;
  std::optional<stand_ins::RelayStandIn> relay_;
  SystemClock clock_;
  io::Runtime runtime_{clock_};
  net::NetConfig config_;
  std::vector<std::unique_ptr<Client>> clients_;
};

double millis(Steady::duration elapsed) { return std::chrono::duration<double, std::milli>(elapsed).count(); }

void report(benchmark::State& state, const std::string& prefix, std::vector<double> times) {
  std::ranges::sort(times);
  for (const int percentile : {50, 99}) {
    const auto at = std::min(times.size() - 1, static_cast<std::size_t>(percentile / 100.0 * times.size()));
    state.counters[fmt::format("{}p{}_ms", prefix, percentile)] = times[at];
  }
}

// The edit's title, in B's library once the edit arrived there.
bool holds(Client& client, const std::string& title) {
  const std::lock_guard lock(client.shared.mutex);
  for (const auto& [uid, record] : client.replica.dump())
    if (record.find(title) != std::string::npos)
      return true;
  return false;
}

// One bare frame of `body` bytes from one bare device to another through the stand-in, written
// until read, `count` times.
std::vector<double> floor_times(stand_ins::RelayStandIn& relay, std::size_t body, int count) {
  const std::string account = "floor";
  const auto port = static_cast<std::uint16_t>(std::stoul(relay.url().substr(relay.url().rfind(':') + 1)));
  net::testing::BareRelayClient sender(port, token_for(account));
  net::testing::BareRelayClient receiver(port, token_for(account));
  const Uuid from = *Uuid::parse("f0000000-0000-4000-8000-000000000001");
  const Uuid to = *Uuid::parse("f0000000-0000-4000-8000-000000000002");
  if (!sender.sign_in(account, from, support::key_of(101)) || !receiver.sign_in(account, to, support::key_of(102)))
    return {};
  std::string frame(1, static_cast<char>(kRelayFrameType));
  frame.append(reinterpret_cast<const char*>(to.bytes.data()), to.bytes.size());
  frame.append(body, '\x5a');
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Steady::now();
    sender.send_binary(frame);
    for (;;) {
      auto message = receiver.read();
      if (std::holds_alternative<net::testing::BareMessage::Binary>(message.body))
        break;
      if (!std::holds_alternative<net::testing::BareMessage::Text>(message.body))
        return {};
    }
    times.push_back(millis(Steady::now() - start));
  }
  return times;
}

void BM_EditToAppliedThroughRelay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const bool spaced = state.range(0) == 0;
    net::NetConfig config;
    if (state.range(0) == 2) {
      config.messages_per_second = 1e6;
      config.message_burst = 1e6;
    }
    Account account("bench-edits", 2, config);
    Client& a = account.client(1);
    Client& b = account.client(2);
    for (std::size_t i = 0; i < kBookmarks; ++i)
      a.replica.add_bookmark(fmt::format("https://edit-{}.example/", i), fmt::format("bookmark {}", i));
    const auto until = Steady::now() + 30s;
    const bool started = account.start();
    while (started && !holds(b, "bookmark 19") && Steady::now() < until)
      std::this_thread::sleep_for(10ms);
    if (!started || !holds(b, "bookmark 19")) {
      state.SkipWithError("the two clients did not come online with the library");
      return;
    }
    const auto ids = a.replica.ids("bookmarks");
    const std::size_t tapped_before = account.relay().tapped().size();
    std::vector<double> times;
    for (int i = 0; i < kEdits; ++i) {
      const std::string title = fmt::format("edit {:04d}", i);
      {
        const std::lock_guard lock(a.shared.mutex);
        records::BookmarkPatch patch;
        patch.title = title;
        a.replica.edit_bookmark(ids[static_cast<std::size_t>(i) % ids.size()], patch);
      }
      const auto start = Steady::now();
      a.requests->send(ClientRequest{ClientRequest::LocalChanges{}});
      bool arrived = false;
      while (!arrived) {
        auto event = b.events->next(10s);
        if (!event) {
          state.SkipWithError("an edit did not arrive within 10 s");
          return;
        }
        const auto* session_event = std::get_if<SessionEvent>(&event->body);
        if (session_event && std::holds_alternative<SessionEvent::ChangesApplied>(session_event->body)) {
          const auto at = Steady::now();
          if (holds(b, title)) {
            times.push_back(millis(at - start));
            arrived = true;
          }
        }
      }
      if (spaced)
        std::this_thread::sleep_for(250ms);
      (void)a.events->drain();
    }
    // The floor's frame: the size of A's frames to B during the edits, as A wrote them.
    std::vector<std::size_t> sizes;
    const auto frames = account.relay().tapped();
    for (std::size_t i = tapped_before; i < frames.size(); ++i)
      if (frames[i].from == a.id.text())
        sizes.push_back(frames[i].bytes.size());
    if (sizes.empty()) {
      state.SkipWithError("A sent no frames");
      return;
    }
    std::ranges::sort(sizes);
    const std::size_t delivered = sizes[sizes.size() / 2];
    // Delivered frames carry the sender and the relay's time (1 + 16 + 8) before the body.
    const auto floor = floor_times(account.relay(), delivered - 25, kEdits);
    if (floor.empty()) {
      state.SkipWithError("the bare frames did not go through");
      return;
    }
    double total = 0;
    for (const double time : times)
      total += time;
    state.SetIterationTime(total / 1000.0);
    report(state, "", times);
    report(state, "floor_", floor);
    state.counters["frame_bytes"] = static_cast<double>(delivered);
    state.counters["frames_per_edit"] = static_cast<double>(sizes.size()) / kEdits;
    state.ResumeTiming();
  }
}

void BM_TwentyClientsBackAfterRestart(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Account account("bench-crowd", kCrowd);
    if (!account.start()) {
      state.SkipWithError("the clients did not all come online");
      return;
    }
    std::vector<Client*> everyone;
    for (auto& client : account.clients()) {
      client->look();
      client->online_at.reset();
      client->first_wait.reset();
      everyone.push_back(client.get());
    }
    const auto restarted = Steady::now();
    account.restart();
    if (!Account::all_online(everyone, true)) {
      state.SkipWithError("not every client came back online within 300 s");
      return;
    }
    Steady::time_point last = restarted;
    net::Duration longest{};
    for (Client* client : everyone) {
      last = std::max(last, *client->online_at);
      longest = std::max(longest, client->first_wait.value_or(net::Duration{}));
    }
    state.SetIterationTime(millis(last - restarted) / 1000.0);
    state.counters["all_online_ms"] = millis(last - restarted);
    state.counters["longest_wait_ms"] = std::chrono::duration<double, std::milli>(longest).count();
    state.ResumeTiming();
  }
}

} // namespace

// The times are the edits' sum and the wait for all twenty.
BENCHMARK(BM_EditToAppliedThroughRelay)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_TwentyClientsBackAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();
BENCHMARK_MAIN();
