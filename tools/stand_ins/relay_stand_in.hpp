// A stand-in for the sync relay, for tests and developers: WebSocket connections (wss with a
// test authority's certificate, or plain ws) on 127.0.0.1 with a port the system picks. It lets
// in an upgrade that carries "X-Tessaly-Proto: 2" (else it closes 4004) and a bearer token signed
// with the stand-ins' shared secret (else it closes 4001; `sub` is the account), signs devices in
// by challenge and hello signature, keeps each account's devices (the first active and hub at
// epoch 0, later ones pending, a known id with another key refused, revoked 4003, past the
// device limit 4008 "device_limit", a second connection of an id closes the older with 4009),
// reports presence, device and account changes, takes the hub's approve, revoke, set_hub and
// epoch and anyone's rename of itself, takes a start over from anyone signed in with a fresh
// token of the account (every other active device pending, revoked ones revoked, the next epoch,
// no hub until the starter's next welcome, every link closed 4005 "started_over", and from then
// on welcomes carry the record; a stale token is answered with the error "stale_sign_in"),
// answers the ping text, routes frames with its own time ([1][target][body] becomes
// [1][sender][relay ms][body]) and closes links silent for too long.
//
// The admin port (plain http) and administer():
//   POST /close {"device", "code", "reason"?}   closes the device's link; code 0: no body
//   POST /black_hole {"device", "on"}            the link's messages go nowhere, both ways
//   POST /send {"device", "text"?, "binary_size"?}  a text or a binary message of that size
//   POST /flood {"device", "on"}                 texts of noise, as fast as the link takes them
//   POST /pings {"pong"?, "ws_ping_ms"?}         answer the ping text; send WebSocket pings
//   POST /replay {"n"}                           routes the n-th routed frame (from 0) again
//   POST /epoch {"account", "epoch"}, POST /status {"account", "device", "status"}
//   GET  /tap                                    [{"n", "from", "to", "size"}] of every routed frame
//   GET  /tap?from=N                             the same from the n-th on, each with its "bytes"
//                                                (base64, as delivered)
//   GET  /upgrades                               [{"authorization", "proto"}] in order
//   POST /keep_out {"device", "on"}              closes the device's link with 4006 and, while
//                                                on, every hello of that device the same way
//   POST /account_status {"status"}              the account endpoint answers this status (200:
//                                                its normal answer again)
//
// Its account endpoint, GET <any base>/v1/account with the bearer token, answers 200
// {"hub": {"id", "name", "online", "last_seen"} or null}, or 401 for a bad token.
//
// Any thread.
#pragma once

#include "tools/stand_ins/stand_in_server.hpp"
#include "tools/stand_ins/stand_in_token.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::stand_ins {

struct RelayOptions {
  StandInTls tls{};
  std::size_t device_limit = 8;
  std::chrono::milliseconds silence_limit{90'000};
  // Refuses a bad token at the door with HTTP 401 instead of closing 4001 after the upgrade, as
  // some relays in front of a gateway do.
  bool refuse_bad_token_at_door = false;
  std::string secret = std::string(kStandInSecret);
  // Where the accounts' devices, hubs and epochs are kept across restarts; empty: in memory only.
  std::filesystem::path registry_file{};
  // 0: one the system picks.
  std::uint16_t port = 0;
};

struct SeenUpgrade {
  std::optional<std::string> authorization;
  std::optional<std::string> proto;
};

struct RoutedFrame {
  std::string from;
  std::string to;
  // As delivered: with the sender and the relay's time.
  std::string bytes;
};

class RelayStandIn {
public:
  explicit RelayStandIn(RelayOptions options);
  ~RelayStandIn();
  RelayStandIn(const RelayStandIn&) = delete;
  RelayStandIn& operator=(const RelayStandIn&) = delete;

  // "wss://127.0.0.1:<port>/" (or "ws://"), and the admin port's "http://127.0.0.1:<port>".
  [[nodiscard]] std::string url() const;
  [[nodiscard]] std::string admin() const;

  [[nodiscard]] std::pair<unsigned, nlohmann::json> administer(std::string_view method, std::string_view target,
                                                               const nlohmann::json& body);

  // While set, a new connection is taken and never answered, its TLS handshake included.
  void stall_handshakes(bool stalled) { relay_->stall_handshakes(stalled); }
  [[nodiscard]] std::vector<SeenUpgrade> upgrades() const;
  [[nodiscard]] std::vector<RoutedFrame> tapped() const;
  // How many frames had been tapped when the relay took the hub's last revoke of the device;
  // none before any.
  [[nodiscard]] std::optional<std::size_t> tapped_before_revoke(std::string_view device) const;
  // Texts each link received, with the milliseconds since its upgrade, in order.
  [[nodiscard]] std::vector<std::pair<std::string, std::int64_t>> texts_from(std::string_view device) const;

  struct State;

private:
  std::shared_ptr<State> state_;
  std::unique_ptr<StandInServer> relay_;
  std::unique_ptr<StandInServer> admin_;
};

} // namespace tessalytack::stand_ins
