// Devices with real libraries and sessions around the in-process relay, for the session tests and
// the sync simulation: each step's frames go to the relay at once, and the relay's deliveries are
// handed on until nothing moves. Test thread only.
#pragma once

#include "replica_harness.hpp"
#include "session_store.hpp"
#include "sync_library.hpp"
#include "test_relay.hpp"

#include "sync/session/session.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessalytack::sync::testing {

inline constexpr std::uint64_t kStart = 1'800'000'000'000;
inline const std::string kAccount = "account-1";
// The session's own page size, unless a test asks for smaller pages.
inline constexpr std::uint64_t kSessionPageLimit = 2'097'152;

// A repeatable random source: a counter run through SHA-256.
class CountingRandom final : public crypto::RandomSource {
public:
  explicit CountingRandom(std::uint8_t seed) : seed_(seed) {}
  bool fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (used_ == block_.size()) {
        const std::array<std::uint8_t, 9> input{seed_,
                                                static_cast<std::uint8_t>(count_ >> 56),
                                                static_cast<std::uint8_t>(count_ >> 48),
                                                static_cast<std::uint8_t>(count_ >> 40),
                                                static_cast<std::uint8_t>(count_ >> 32),
                                                static_cast<std::uint8_t>(count_ >> 24),
                                                static_cast<std::uint8_t>(count_ >> 16),
                                                static_cast<std::uint8_t>(count_ >> 8),
                                                static_cast<std::uint8_t>(count_)};
        block_ = crypto::sha256(input);
        ++count_;
        used_ = 0;
      }
      out[i] = block_[used_++];
    }
    return true;
  }

private:
  std::uint8_t seed_;
  std::uint64_t count_ = 0;
  crypto::Digest block_{};
  std::size_t used_ = 32;
};

inline Uuid device_id(int n) { return uuid(fmt::format("d0000000-0000-4000-8000-{:012d}", n)); }

inline crypto::SigningKey key_of(int n) {
  crypto::Key32 seed{};
  seed.fill(static_cast<std::uint8_t>(n));
  return crypto::SigningKey::from_seed(seed);
}

// One device's session over a library connection: its store operations and its session. The
// session reaches the library through `through` when one is given (the program's own adapter,
// say, over another connection to the same file), through `store` otherwise.
struct Endpoint {
  Endpoint(db::Connection& library, int n, std::uint64_t page_limit = kSessionPageLimit,
           SessionStore* through = nullptr)
      : id(device_id(n)), store(library), random(static_cast<std::uint8_t>(n)),
        session(session_new(
            SessionConfig{kAccount, fmt::format("Device {}", n), "tessalytack 1.0", "linux", id, key_of(n), page_limit},
            random)),
        through_(through) {}

  std::vector<SessionEvent> step(decltype(SessionInput::body) input, std::uint64_t now) {
    return session_handle_event(session, session_store(), now, SessionInput{std::move(input)});
  }
  std::vector<SessionEvent> ask(decltype(ClientRequest::body) request, std::uint64_t now) {
    return handle_client_request(session, session_store(), now, ClientRequest{std::move(request)});
  }
  SessionStore& session_store() { return through_ != nullptr ? *through_ : store; }
  DeviceInfo info(DeviceStatus status) const {
    return DeviceInfo{id, fmt::format("Device {}", id.bytes[15]), key_of(id.bytes[15]).public_key(), status, 0};
  }

  Uuid id;
  LibrarySessionStore store;
  CountingRandom random;
  SyncSession session;
  std::vector<SessionEvent> seen;

private:
  SessionStore* through_;
};

// The library of a node, made before its session.
struct NodeLibrary {
  NodeLibrary(const std::filesystem::path& folder, int n)
      : replica(folder / fmt::format("device{}", n), uuid(fmt::format("{:08d}-0000-4000-8000-000000000000", n))) {}
  Replica replica;
};

// One device with a library of its own.
struct Node : NodeLibrary, Endpoint {
  Node(const std::filesystem::path& folder, int n, std::uint64_t page_limit = kSessionPageLimit)
      : NodeLibrary(folder, n), Endpoint(replica.db(), n, page_limit) {}
};

class SessionNetwork {
public:
  explicit SessionNetwork(std::filesystem::path folder) : folder_(std::move(folder)) {}

  Node& add(int n, DeviceStatus status = DeviceStatus::active);
  // A session over a library of the caller's, kept by the caller.
  void attach(Endpoint& endpoint, DeviceStatus status = DeviceStatus::active);
  // Sends what a step asked for to the relay.
  void route(Endpoint& node, const std::vector<SessionEvent>& events);
  // The connection opens and the relay challenges it.
  void open(Endpoint& node);
  // The connection drops, as a network failure drops it: no close code.
  void drop(Endpoint& node);
  // Hands every waiting delivery on, and room to send while a session streams, until all is
  // quiet; false when it never was.
  [[nodiscard]] bool settle_all(int most_rounds = 100'000);
  // Every device so far in one library with `hub` as its hub: the roster, and the key at `epoch`,
  // which the relay announces.
  void share_library(Endpoint& hub, const crypto::Key32& key, std::uint32_t epoch = 0);

protected:
  std::filesystem::path folder_;
  TestRelay relay_{kAccount};
  std::vector<std::unique_ptr<Node>> nodes_;
  // Every session, in the order added.
  std::vector<Endpoint*> endpoints_;
  std::uint64_t now_ = kStart;
  // Off: streams wait, to see what a single room-to-send step does.
  bool send_more_ = true;
  // Kept for every step when set.
  bool keep_seen_ = true;
  // Told of every text and frame a session sends, in the order sent, with its length.
  std::function<void(const Endpoint&, std::size_t)> on_send_;
  // The page size of the sessions added from then on.
  std::uint64_t page_limit_ = kSessionPageLimit;
};

} // namespace tessalytack::sync::testing
