// The sync session against real libraries and the in-process relay: the relay handshake and its
// edge cases, close codes, frames that must be refused, requests and their refusals, and a first
// sync between a hub and a member.
#include "replica_harness.hpp"
#include "session_store.hpp"
#include "sync_library.hpp"
#include "test_relay.hpp"

#include "sync/crypto/sealing.hpp"
#include "sync/session/session.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tessalytack::sync::testing {
namespace {

constexpr std::uint64_t kStart = 1'800'000'000'000;
const std::string kAccount = "account-1";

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

Uuid device_id(int n) { return uuid(fmt::format("d0000000-0000-4000-8000-{:012d}", n)); }

crypto::SigningKey key_of(int n) {
  crypto::Key32 seed{};
  seed.fill(static_cast<std::uint8_t>(n));
  return crypto::SigningKey::from_seed(seed);
}

// A frame as the relay delivers it: a body sealed under the shared test key.
Bytes sealed_frame(const Uuid& from, const Uuid& to, std::uint32_t epoch, std::uint64_t sequence,
                   const SyncMessage& message, std::uint64_t relay_time = kStart) {
  crypto::BodyHeader header;
  header.epoch = epoch;
  header.stream = crypto::StreamId{9};
  header.sequence = sequence;
  const auto body = *encode_sync_message(message);
  const auto sealed =
      crypto::seal_body(crypto::Key32{7}, header, from.bytes, crypto::FrameTarget::device(to.bytes), body);
  Bytes frame{1};
  frame.insert(frame.end(), from.bytes.begin(), from.bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(relay_time >> shift));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

SyncMessage roster_of(const Uuid& hub) { return SyncMessage{SyncMessage::Roster{hub, {}}}; }

template <typename E> std::vector<E> only(const std::vector<SessionEvent>& events) {
  std::vector<E> found;
  for (const auto& event : events)
    if (const auto* each = std::get_if<E>(&event.body))
      found.push_back(*each);
  return found;
}

std::vector<Control> texts(const std::vector<SessionEvent>& events) {
  std::vector<Control> found;
  for (const auto& text : only<SessionEvent::SendText>(events))
    found.push_back(*decode_control(text.text));
  return found;
}

// One device: its library, its store operations and its session.
struct Node {
  Node(const std::filesystem::path& folder, int n)
      : id(device_id(n)),
        replica(folder / fmt::format("device{}", n), uuid(fmt::format("{:08d}-0000-4000-8000-000000000000", n))),
        store(replica.db()), random(static_cast<std::uint8_t>(n)),
        session(session_new(
            SessionConfig{kAccount, fmt::format("Device {}", n), "tessalytack 1.0", "linux", id, key_of(n)}, random)) {}

  std::vector<SessionEvent> step(decltype(SessionInput::body) input, std::uint64_t now) {
    return session_handle_event(session, store, now, SessionInput{std::move(input)});
  }
  std::vector<SessionEvent> ask(decltype(ClientRequest::body) request, std::uint64_t now) {
    return handle_client_request(session, store, now, ClientRequest{std::move(request)});
  }
  DeviceInfo info(DeviceStatus status) const {
    return DeviceInfo{id, fmt::format("Device {}", id.bytes[15]), key_of(id.bytes[15]).public_key(), status, 0};
  }

  Uuid id;
  Replica replica;
  LibrarySessionStore store;
  CountingRandom random;
  SyncSession session;
  std::vector<SessionEvent> seen;
};

class SessionTest : public ::testing::Test {
protected:
  Node& add(int n, DeviceStatus status = DeviceStatus::active) {
    nodes_.push_back(std::make_unique<Node>(dir_.path(), n));
    relay_.add_device(nodes_.back()->info(status));
    return *nodes_.back();
  }

  // Sends what a step asked for to the relay.
  void route(Node& node, const std::vector<SessionEvent>& events) {
    node.seen.insert(node.seen.end(), events.begin(), events.end());
    for (const auto& event : events) {
      if (const auto* text = std::get_if<SessionEvent::SendText>(&event.body))
        relay_.from_device(node.id, now_, text->text);
      else if (const auto* frame = std::get_if<SessionEvent::SendFrame>(&event.body))
        relay_.from_device(node.id, now_, frame->bytes);
    }
  }

  void open(Node& node) {
    route(node, node.step(SessionInput::Connecting{}, now_));
    route(node, node.step(SessionInput::Opened{}, now_));
    relay_.connect(node.id, now_);
  }

  // Hands every waiting delivery on, and room to send while a session streams, until all is quiet.
  void settle(int most_rounds = 10'000) {
    for (int round = 0; round < most_rounds; ++round) {
      bool moved = false;
      for (auto& node : nodes_) {
        auto& inbox = relay_.inbox(node->id);
        while (!inbox.empty()) {
          auto delivery = std::move(inbox.front());
          inbox.pop_front();
          moved = true;
          if (auto* text = std::get_if<RelayDelivery::Text>(&delivery.body))
            route(*node, node->step(SessionInput::Text{text->text}, now_));
          else if (auto* frame = std::get_if<RelayDelivery::Frame>(&delivery.body))
            route(*node, node->step(SessionInput::Binary{frame->bytes}, now_));
          else if (auto* close = std::get_if<RelayDelivery::Close>(&delivery.body))
            route(*node, node->step(SessionInput::Closed{close->code, close->reason}, now_));
        }
        if (is_syncing(node->session)) {
          moved = true;
          route(*node, node->step(SessionInput::SendMore{}, now_));
        }
      }
      if (!moved)
        return;
    }
    FAIL() << "the sessions did not settle";
  }

  // A hub and a member sharing one library key at epoch 0.
  std::pair<Node*, Node*> hub_and_member() {
    Node& hub = add(1);
    Node& member = add(2);
    relay_.set_hub(hub.id);
    const crypto::Key32 key{7};
    Roster roster{hub.id, {}};
    for (Node* node : {&hub, &member})
      roster_put(roster, RosterEntry{node->id, key_of(node->id.bytes[15]).public_key()});
    for (Node* node : {&hub, &member}) {
      node->store.key = EpochKey{key, 0};
      EXPECT_TRUE(sync::save_library_state(node->replica.db(), LibraryState{std::nullopt, hub.id, roster}));
    }
    return {&hub, &member};
  }

  tessalytack::testing::TempDir dir_;
  TestRelay relay_{kAccount};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::uint64_t now_ = kStart;
};

TEST_F(SessionTest, FirstStepReportsNoKeyAndThePhase) {
  Node& node = add(1);
  const auto events = node.step(SessionInput::Connecting{}, now_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SessionEvent::KeyEpoch>(events[0].body), (SessionEvent::KeyEpoch{false, 0}));
  EXPECT_EQ(std::get<SessionEvent::PhaseChanged>(events[1].body).phase.kind, SessionPhase::Kind::Connecting);
  // A tick changes nothing that was reported.
  EXPECT_TRUE(node.step(SessionInput::Tick{}, now_).empty());
}

TEST_F(SessionTest, HandshakeAnswersEachChallengeBeforeTheWelcomeOnly) {
  Node& node = add(1);
  route(node, node.step(SessionInput::Opened{}, now_));
  const std::string first = encode_control(Control{Control::Challenge{crypto::Key32{1}, now_}});
  const std::string second = encode_control(Control{Control::Challenge{crypto::Key32{2}, now_}});
  const auto hellos_a = texts(node.step(SessionInput::Text{first}, now_));
  const auto hellos_b = texts(node.step(SessionInput::Text{second}, now_));
  ASSERT_EQ(hellos_a.size(), 1u);
  ASSERT_EQ(hellos_b.size(), 1u);
  EXPECT_NE(std::get<Control::Hello>(hellos_a[0].body).sig, std::get<Control::Hello>(hellos_b[0].body).sig);

  relay_.connect(node.id, now_);
  settle();
  ASSERT_EQ(node.session.link(), LinkState::Welcomed);
  EXPECT_EQ(relay_.refused_hellos, 0);
  Control::Welcome again;
  again.time = now_;
  EXPECT_TRUE(node.step(SessionInput::Text{first}, now_).empty());
  EXPECT_TRUE(node.step(SessionInput::Text{encode_control(Control{again})}, now_).empty());
}

TEST_F(SessionTest, ClockSkewStartsPastFiveMinutes) {
  struct Case {
    std::int64_t offset;
    bool skewed;
  };
  for (const Case& c : {Case{300'000, false}, Case{-300'000, false}, Case{300'001, true}, Case{-300'001, true}}) {
    Node node(dir_.path() / fmt::format("skew{}", c.offset), 1);
    (void)node.step(SessionInput::Opened{}, now_);
    const auto time = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_) + c.offset);
    const auto events = node.step(SessionInput::Text{encode_control(Control{Control::Challenge{{}, time}})}, now_);
    EXPECT_EQ(node.session.clock_skew(), c.skewed) << c.offset;
    EXPECT_EQ(only<SessionEvent::ClockOffset>(events).at(0).offset, -c.offset);
  }
  Node far(dir_.path() / "far", 1);
  (void)far.step(SessionInput::Opened{}, 0);
  const auto events = far.step(SessionInput::Text{encode_control(Control{Control::Challenge{{}, UINT64_MAX}})}, 0);
  EXPECT_EQ(only<SessionEvent::ClockOffset>(events).at(0).offset, INT64_MIN);
}

TEST_F(SessionTest, CloseCodesPauseOrOnlyReset) {
  struct Case {
    std::uint16_t code;
    std::string reason;
    bool start_over_in_flight;
    SessionPhase expected;
  };
  const auto paused = [](PauseReason reason) { return SessionPhase{SessionPhase::Kind::Paused, 0, 0, reason}; };
  const std::vector<Case> cases = {
      {4008, "device_limit", false, paused(PauseReason::DeviceLimit)},
      {4008, "other", false, paused(PauseReason::Offline)},
      {4001, "device_limit", false, paused(PauseReason::Offline)},
      {4004, "", false, paused(PauseReason::UpdateNeeded)},
      {4005, "", true, paused(PauseReason::Offline)},
      {4005, "", false, paused(PauseReason::StartedOver)},
      {4003, "", false, paused(PauseReason::Revoked)},
  };
  int n = 0;
  for (const Case& c : cases) {
    Node node(dir_.path() / fmt::format("closed{}", n++), 1);
    node.store.key = EpochKey{crypto::Key32{3}, 0};
    (void)node.step(SessionInput::Opened{}, now_);
    Control::Welcome welcome;
    welcome.time = now_;
    welcome.status = DeviceStatus::active;
    (void)node.step(SessionInput::Text{encode_control(Control{welcome})}, now_);
    if (c.start_over_in_flight)
      (void)node.ask(ClientRequest::StartOver{"token"}, now_);
    const auto events = node.step(SessionInput::Closed{c.code, c.reason}, now_);
    const auto phases = only<SessionEvent::PhaseChanged>(events);
    ASSERT_EQ(phases.size(), 1u) << c.code << " " << c.reason;
    EXPECT_EQ(phases[0].phase, c.expected) << c.code << " " << c.reason;
  }
}

TEST_F(SessionTest, StaleSignInIsARelayNotice) {
  Node& node = add(1);
  open(node);
  settle();
  const auto events = node.step(SessionInput::Text{encode_control(Control{Control::Error{"stale_sign_in"}})}, now_);
  const auto notices = only<SessionEvent::Notice>(events);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, NoticeKind::RelayError);
  EXPECT_EQ(notices[0].detail, "stale_sign_in");
}

TEST_F(SessionTest, RemovalForgetsKeysRosterAndHubUntilTheNextOpen) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  ASSERT_TRUE(member->session.send_state().epoch);
  relay_.close(member->id, 4003);
  settle();
  EXPECT_TRUE(member->session.keys().empty());
  EXPECT_FALSE(member->session.send_state().epoch);
  EXPECT_EQ(member->session.library(), LibraryState{});
  auto stored = sync::load_library_state(member->replica.db());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->roster);
  EXPECT_FALSE(stored->hub);
  EXPECT_FALSE(member->store.key);
  const auto tick = member->step(SessionInput::Tick{}, now_);
  EXPECT_TRUE(only<SessionEvent::PhaseChanged>(tick).empty());
  EXPECT_EQ(only<SessionEvent::PhaseChanged>(member->seen).back().phase.reason, PauseReason::Revoked);
  const auto reopened = member->step(SessionInput::Opened{}, now_);
  EXPECT_EQ(only<SessionEvent::PhaseChanged>(reopened).at(0).phase.kind, SessionPhase::Kind::Connecting);
}

TEST_F(SessionTest, FirstSyncBringsTheHubsLibraryToTheMember) {
  auto [hub, member] = hub_and_member();
  for (int i = 0; i < 200; ++i)
    hub->replica.add_bookmark(fmt::format("https://site{}.example/", i), fmt::format("Site {}", i));
  member->replica.add_bookmark("https://member.example/", "From the member");
  open(*hub);
  open(*member);
  settle();
  EXPECT_EQ(hub->replica.dump(), member->replica.dump());
  EXPECT_FALSE(only<SessionEvent::ChangesApplied>(member->seen).empty());
  EXPECT_FALSE(only<SessionEvent::PeerAcked>(hub->seen).empty());

  // A local change reaches the other side as a push.
  const auto added = member->replica.add_bookmark("https://later.example/", "Later");
  (void)added;
  route(*member, member->ask(ClientRequest::LocalChanges{}, now_));
  settle();
  EXPECT_EQ(hub->replica.dump(), member->replica.dump());
}

TEST_F(SessionTest, RefusedFrames) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  for (std::size_t length : {std::size_t{24}, std::size_t{1'048'602}}) {
    Bytes frame(length, 0);
    frame[0] = 1;
    const auto rejected = only<SessionEvent::FrameRejected>(member->step(SessionInput::Binary{frame}, now_));
    ASSERT_EQ(rejected.size(), 1u) << length;
    EXPECT_EQ(rejected[0], (SessionEvent::FrameRejected{Uuid{}, RejectedFrameKind::Malformed})) << length;
  }

  // The hub's next frame to the member, handed in twice.
  route(*hub, hub->ask(ClientRequest::SyncNow{}, now_));
  auto& inbox = relay_.inbox(member->id);
  ASSERT_FALSE(inbox.empty());
  const Bytes frame = std::get<RelayDelivery::Frame>(inbox.front().body).bytes;
  inbox.clear();
  EXPECT_TRUE(only<SessionEvent::FrameRejected>(member->step(SessionInput::Binary{frame}, now_)).empty());
  EXPECT_EQ(only<SessionEvent::FrameRejected>(member->step(SessionInput::Binary{frame}, now_)),
            (std::vector{SessionEvent::FrameRejected{hub->id, RejectedFrameKind::Replayed}}));

  // A body of version 2 holds the sender as newer and names it.
  Bytes newer = frame;
  newer[25] = 2;
  const auto answered = member->step(SessionInput::Binary{newer}, now_);
  EXPECT_EQ(only<SessionEvent::UpdateFrom>(answered), (std::vector{SessionEvent::UpdateFrom{hub->id}}));
  EXPECT_EQ(only<SessionEvent::SendFrame>(answered).size(), 1u);
}

TEST_F(SessionTest, SealedFramesFromOutsideTheRosterOrUnderUnknownEpochsAreRefused) {
  auto [hub, member] = hub_and_member();
  Node& outsider = add(3);
  outsider.store.key = EpochKey{crypto::Key32{7}, 0};
  open(*hub);
  open(*member);
  open(outsider);
  settle();
  struct Case {
    Uuid from;
    std::uint32_t epoch;
    RejectedFrameKind reason;
  };
  std::uint64_t sequence = 0;
  for (const Case& c :
       {Case{outsider.id, 0, RejectedFrameKind::Refused}, Case{hub->id, 5, RejectedFrameKind::UnknownEpoch},
        Case{device_id(9), 0, RejectedFrameKind::Refused}}) {
    const auto events = member->step(
        SessionInput::Binary{sealed_frame(c.from, member->id, c.epoch, sequence++, roster_of(c.from))}, now_);
    EXPECT_EQ(only<SessionEvent::FrameRejected>(events), (std::vector{SessionEvent::FrameRejected{c.from, c.reason}}));
  }
  // A roster from a member that is not the hub.
  const auto from_member =
      hub->step(SessionInput::Binary{sealed_frame(member->id, hub->id, 0, 0, roster_of(member->id))}, now_);
  EXPECT_EQ(only<SessionEvent::FrameRejected>(from_member),
            (std::vector{SessionEvent::FrameRejected{member->id, RejectedFrameKind::Unexpected}}));
}

TEST_F(SessionTest, RequestRefusalsAndTheHubHandOver) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  auto refusal_of = [](const std::vector<SessionEvent>& events) {
    const auto notices = only<SessionEvent::Notice>(events);
    return notices.size() == 1 && notices[0].kind == NoticeKind::Refusal ? notices[0].detail : std::string("-");
  };
  EXPECT_EQ(refusal_of(hub->ask(ClientRequest::ApproveDevice{member->id}, now_)), "no pairing with that device");
  EXPECT_EQ(refusal_of(hub->ask(ClientRequest::AskToBeHub{}, now_)),
            "only an active device other than the hub asks to be the hub");
  EXPECT_EQ(refusal_of(member->ask(ClientRequest::AnswerHubRequest{true}, now_)), "only the hub hands over");
  EXPECT_EQ(refusal_of(hub->ask(ClientRequest::AnswerHubRequest{true}, now_)), "no request to answer");
  EXPECT_EQ(refusal_of(member->ask(ClientRequest::RemoveDevice{hub->id}, now_)), "only the hub removes devices");
  EXPECT_EQ(refusal_of(hub->ask(ClientRequest::RemoveDevice{hub->id}, now_)), "the hub hands over before it leaves");
  EXPECT_TRUE(hub->ask(ClientRequest::RejectDevice{member->id}, now_).empty());

  // Asking twice sends one request and tells twice.
  auto first = member->ask(ClientRequest::AskToBeHub{}, now_);
  auto second = member->ask(ClientRequest::AskToBeHub{}, now_);
  EXPECT_EQ(only<SessionEvent::SendFrame>(first).size(), 1u);
  EXPECT_TRUE(only<SessionEvent::SendFrame>(second).empty());
  EXPECT_EQ(only<SessionEvent::HubTransferUpdate>(second).at(0).kind, 0);
  route(*member, first);
  settle();
  ASSERT_EQ(only<SessionEvent::HubTransferUpdate>(hub->seen).back().kind, 1);

  // Granting sends the hub change before the answer.
  const auto granted = hub->ask(ClientRequest::AnswerHubRequest{true}, now_);
  ASSERT_EQ(granted.size() >= 2, true);
  EXPECT_TRUE(std::holds_alternative<Control::SetHub>(
      decode_control(std::get<SessionEvent::SendText>(granted[0].body).text)->body));
  EXPECT_TRUE(std::holds_alternative<SessionEvent::SendFrame>(granted[1].body));
  route(*hub, granted);
  settle();
  EXPECT_EQ(member->session.hub(), member->id);
}

TEST_F(SessionTest, RemovingADeviceMakesTheNextKey) {
  auto [hub, member] = hub_and_member();
  relay_.set_epoch(7);
  hub->store.key = EpochKey{crypto::Key32{7}, 9};
  open(*hub);
  settle();
  const auto events = hub->ask(ClientRequest::RemoveDevice{member->id}, now_);
  const auto sent = texts(events);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(std::get<Control::Revoke>(sent[0].body).device, member->id);
  EXPECT_EQ(std::get<Control::Epoch>(sent[1].body).epoch, 10u);
  EXPECT_EQ(hub->store.key->epoch, 10u);
  // The relay announces the new epoch, and the hub seals with it.
  route(*hub, events);
  settle();
  EXPECT_EQ(relay_.epoch(), 10u);
  EXPECT_EQ(hub->session.send_state().epoch, 10u);
}

TEST_F(SessionTest, TheLastEpochMakesNoKeyThatWouldWrap) {
  Node& hub = add(1);
  relay_.set_hub(hub.id);
  relay_.set_epoch(UINT32_MAX);
  open(hub);
  settle();
  EXPECT_TRUE(hub.session.keys().empty());
  EXPECT_FALSE(hub.session.send_state().epoch);
  const auto notices = only<SessionEvent::Notice>(hub.seen);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().detail, "no key epoch is left");
}

TEST(ClipDeviceName, KeepsWholeCharactersWithinOneHundredTwentyEightUnits) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string astral = "\xF0\x9F\x98\x80";
  for (const Case& c :
       {Case{std::string(128, 'a'), std::string(128, 'a')}, Case{std::string(127, 'a') + astral, std::string(127, 'a')},
        Case{std::string(126, 'a') + astral, std::string(126, 'a') + astral},
        Case{std::string(200, 'a'), std::string(128, 'a')}, Case{"", ""}})
    EXPECT_EQ(clip_device_name(c.name), c.expected) << c.name.size();
}

} // namespace
} // namespace tessalytack::sync::testing
