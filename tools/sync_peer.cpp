// sync-peer: one sync client as a program, for end-to-end runs against the relay stand-in: a
// library of its own (made fresh in the folder, sync on), its session and the connection task.
// Requests come in as JSON lines on standard input, events go out as JSON lines on standard
// output; it ends once its input closes and the task has stopped.
//
//   sync-peer --folder DIR --device N --relay URL (--token TOKEN | --account ID) [--authority FILE]
//             [--ping-ms MS]
//
// --account signs a token for the account with the stand-ins' shared test secret.
// Input lines: {"request": "pair_now" | "sync_now"}, {"request": "approve" | "remove", "device"},
// {"edit": count, "label"} (adds a bookmark while the library has fewer than 20, else retitles
// one), {"dump": true} (answers {"dump": digest, "records": count, "vector": {replica: counter}}),
// {"dump": "whole"} (the same with "each": {uid: record}, to show where libraries differ),
// {"keys": true} (answers {"keys": [{"epoch", "key"}]}, the session's key ring, keys in base64),
// {"try_open": [{"from", "to", "bytes"}], "keys": [{"epoch", "key"}]} (frames as the relay
// delivered them, bytes in base64; answers {"sealed": count, "opened": count}, how many of them
// are sealed bodies and how many of those any of the keys opens).
// Output lines: {"event": "phase", "kind"}, {"event": "pairing", "kind", "code"?, "peer"},
// {"event": "applied"}, {"event": "closed", "code"?, "reason"?}, {"event": "retry", "ms"},
// {"event": "stopped", "reason"}, {"event": "notice", "detail"}, {"event": "rejected", "peer", "reason"}.
#include "sync/net/reconnect.hpp"

#include "base/files.hpp"
#include "sync/crypto/primitives.hpp"
#include "sync/crypto/sealing.hpp"
#include "sync/protocol/base64.hpp"
#include "tests/sync/session_network.hpp"
#include "tests/sync_net/fixed_token.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <boost/asio/strand.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace tessalytack;
using namespace tessalytack::sync;

std::mutex output_mutex;

void print(const nlohmann::json& line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line.dump() << std::endl;
}

constexpr const char* kPhaseNames[] = {"connecting", "pending", "online", "syncing", "paused"};
constexpr const char* kPairingNames[] = {"asking", "code_ready", "paired", "withdrawn", "failed"};
constexpr const char* kStopNames[] = {"shutdown", "auth", "revoked", "update_needed", "device_limit", "replaced"};

void print_event(const net::ClientEvent& event) {
  if (const auto* closed = std::get_if<net::ConnectionClosed>(&event.body)) {
    nlohmann::json line{{"event", "closed"}};
    if (closed->code)
      line["code"] = *closed->code;
    if (closed->reason)
      line["reason"] = *closed->reason;
    return print(line);
  }
  if (const auto* retry = std::get_if<net::RetryScheduled>(&event.body))
    return print(
        {{"event", "retry"}, {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(retry->delay).count()}});
  if (const auto* stopped = std::get_if<net::ConnectionStopped>(&event.body))
    return print({{"event", "stopped"}, {"reason", kStopNames[static_cast<int>(stopped->reason)]}});
  const auto& session = std::get<SessionEvent>(event.body);
  if (const auto* phase = std::get_if<SessionEvent::PhaseChanged>(&session.body))
    return print({{"event", "phase"}, {"kind", kPhaseNames[static_cast<int>(phase->phase.kind)]}});
  if (const auto* pairing = std::get_if<SessionEvent::PairingUpdate>(&session.body)) {
    nlohmann::json line{
        {"event", "pairing"}, {"kind", kPairingNames[static_cast<int>(pairing->kind)]}, {"peer", pairing->peer.text()}};
    if (!pairing->code.empty())
      line["code"] = pairing->code;
    return print(line);
  }
  if (std::holds_alternative<SessionEvent::ChangesApplied>(session.body))
    return print({{"event", "applied"}});
  if (const auto* rejected = std::get_if<SessionEvent::FrameRejected>(&session.body))
    return print(
        {{"event", "rejected"}, {"peer", rejected->peer.text()}, {"reason", static_cast<int>(rejected->reason)}});
  if (const auto* notice = std::get_if<SessionEvent::Notice>(&session.body))
    return print({{"event", "notice"}, {"detail", notice->detail}});
}

std::string digest_of(const sync::testing::Dump& dump) {
  std::string all;
  for (const auto& [uid, record] : dump)
    all += uid + "\x1f" + record + "\x1e";
  const auto digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(all.data()), all.size()));
  std::string hex;
  for (const auto byte : digest)
    hex += fmt::format("{:02x}", byte);
  return hex;
}

nlohmann::json vector_of(sync::testing::LibrarySessionStore& store) {
  nlohmann::json out = nlohmann::json::object();
  if (auto vector = store.load_vector())
    for (const auto& [replica, counter] : *vector)
      out[replica.text()] = std::to_string(counter);
  return out;
}

nlohmann::json keys_of(const SyncSession& session) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [epoch, entry] : session.keys())
    out.push_back({{"epoch", epoch}, {"key", base64_text(entry.key)}});
  return out;
}

// How many of the delivered frames hold sealed bodies, and how many of those open with a key:
// sealed for their receiver or for everyone, as a receiver would try them.
nlohmann::json try_open(const nlohmann::json& frames, const nlohmann::json& keys) {
  std::vector<crypto::Key32> held;
  for (const auto& given : keys)
    if (auto key = decode_base64_array<32>(given.value("key", std::string())))
      held.push_back(*key);
  int sealed = 0;
  int opened = 0;
  // [1][sender][relay ms][body]
  constexpr std::size_t kBodyAt = 1 + 16 + 8;
  for (const auto& frame : frames) {
    const auto bytes = decode_base64(frame.value("bytes", std::string()));
    const auto to = Uuid::parse(frame.value("to", std::string()));
    if (!bytes || !to || bytes->size() < kBodyAt + 2 || (*bytes)[kBodyAt + 1] != crypto::kKindSealed)
      continue;
    ++sealed;
    crypto::DeviceId sender{};
    std::copy_n(bytes->begin() + 1, 16, sender.begin());
    const ByteView body(bytes->data() + kBodyAt, bytes->size() - kBodyAt);
    if (std::ranges::any_of(held, [&](const crypto::Key32& key) {
          return crypto::open_body(key, sender, to->bytes, body).has_value();
        }))
      ++opened;
  }
  return {{"sealed", sealed}, {"opened", opened}};
}

struct Arguments {
  std::string folder;
  int device = 0;
  std::string relay;
  std::string token;
  std::string authority_file;
  int ping_ms = 30'000;
};

std::optional<Arguments> read_arguments(int argc, char** argv) {
  Arguments given;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--folder")
      given.folder = value;
    else if (name == "--device")
      given.device = std::stoi(value);
    else if (name == "--relay")
      given.relay = value;
    else if (name == "--token")
      given.token = value;
    else if (name == "--account")
      given.token = stand_ins::sign_token(
          {.sub = value,
           .email = value + "@example.com",
           .exp = std::chrono::duration_cast<std::chrono::seconds>(
                      (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                      .count(),
           .session = "sync-peer"});
    else if (name == "--authority")
      given.authority_file = value;
    else if (name == "--ping-ms")
      given.ping_ms = std::stoi(value);
    else
      return std::nullopt;
  }
  if (given.folder.empty() || given.device <= 0 || given.relay.empty() || given.token.empty())
    return std::nullopt;
  return given;
}

} // namespace

int main(int argc, char** argv) {
  const auto arguments = read_arguments(argc, argv);
  if (!arguments) {
    std::cerr << "usage: sync-peer --folder DIR --device N --relay URL (--token TOKEN | --account ID) "
                 "[--authority FILE] [--ping-ms MS]\n";
    return 2;
  }
  const auto claims = stand_ins::read_token(arguments->token);
  if (!claims) {
    std::cerr << "sync-peer: the token is not one of the stand-ins'\n";
    return 2;
  }
  const int n = arguments->device;
  sync::testing::Replica replica(arguments->folder,
                                 sync::testing::uuid(fmt::format("{:08d}-0000-4000-8000-000000000000", n)));
  sync::testing::LibrarySessionStore store(replica.db());
  SyncSession session = session_new(SessionConfig{claims->sub, fmt::format("Peer {}", n), "tessalytack 1.0", "linux",
                                                  sync::testing::device_id(n), sync::testing::key_of(n)},
                                    crypto::system_random());
  net::SharedSession shared{.mutex = {}, .session = session, .store = store};

  net::NetConfig config;
  config.relay_url = arguments->relay;
  config.ping_interval = std::chrono::milliseconds(arguments->ping_ms);
  if (!arguments->authority_file.empty()) {
    auto authority = files::read(arguments->authority_file);
    if (!authority) {
      std::cerr << "sync-peer: the authority file cannot be read\n";
      return 1;
    }
    config.test_authority = *authority;
  }

  SystemClock clock;
  io::Runtime runtime(clock);
  net::testing::FixedToken credentials(arguments->token);
  auto requests = std::make_shared<net::RequestQueue>();
  auto events = std::make_shared<net::EventQueue>();
  net::start_connection_task(runtime.io_executor(), net::ClientParts{.config = config,
                                                                     .session = shared,
                                                                     .serial = runtime.make_serial(),
                                                                     .credentials = credentials,
                                                                     .requests = requests,
                                                                     .events = events,
                                                                     .clock = clock});
  std::thread printer([&] {
    for (;;) {
      auto event = events->next(std::chrono::milliseconds(200));
      if (!event)
        continue;
      print_event(*event);
      if (std::holds_alternative<net::ConnectionStopped>(event->body))
        return;
    }
  });

  std::string line;
  int edits = 0;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object())
      continue;
    const std::string kind = request.value("request", std::string());
    const auto device = [&] { return sync::testing::uuid(request.value("device", std::string())); };
    if (kind == "pair_now") {
      requests->send(ClientRequest{ClientRequest::PairNow{}});
    } else if (kind == "sync_now") {
      requests->send(ClientRequest{ClientRequest::SyncNow{}});
    } else if (kind == "approve") {
      requests->send(ClientRequest{ClientRequest::ApproveDevice{device()}});
    } else if (kind == "remove") {
      requests->send(ClientRequest{ClientRequest::RemoveDevice{device()}});
    } else if (request.contains("edit")) {
      const int count = request["edit"].get<int>();
      const std::string label = request.value("label", std::string("edit"));
      {
        // The session's steps use the same library connection.
        const std::lock_guard lock(shared.mutex);
        for (int i = 0; i < count; ++i, ++edits) {
          const auto bookmarks = replica.ids("bookmarks");
          if (bookmarks.size() < 20)
            replica.add_bookmark(fmt::format("https://{}-{}.example/", label, edits), label);
          else
            replica.edit_bookmark(bookmarks[static_cast<std::size_t>(edits) % bookmarks.size()], [&] {
              records::BookmarkPatch patch;
              patch.title = fmt::format("{} {}", label, edits);
              return patch;
            }());
        }
      }
      requests->send(ClientRequest{ClientRequest::LocalChanges{}});
    } else if (request.contains("dump")) {
      const std::lock_guard lock(shared.mutex);
      const auto dump = replica.dump();
      nlohmann::json answer{{"dump", digest_of(dump)}, {"records", dump.size()}, {"vector", vector_of(store)}};
      if (request["dump"] == "whole")
        answer["each"] = dump;
      print(answer);
    } else if (request.contains("try_open")) {
      print(try_open(request["try_open"], request.value("keys", nlohmann::json::array())));
    } else if (request.contains("keys")) {
      const std::lock_guard lock(shared.mutex);
      print({{"keys", keys_of(session)}});
    }
  }
  requests->close();
  printer.join();
  runtime.stop();
  return 0;
}
