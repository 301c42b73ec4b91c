// The sync session against real libraries and the in-process relay: the relay handshake and its
// edge cases, close codes, frames that must be refused, requests and their refusals, and a first
// sync between a hub and a member.
#include "replica_harness.hpp"
#include "session_network.hpp"
#include "session_store.hpp"
#include "sync_library.hpp"
#include "test_relay.hpp"

#include "sync/crypto/sealing.hpp"
#include "sync/session/session.hpp"
#include "sync/store/store.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <tuple>

namespace tessalytack::sync::testing {
namespace {

// A frame as the relay delivers it: a body sealed under the shared test key.
Bytes sealed_frame(const Uuid& from, const Uuid& to, std::uint32_t epoch, std::uint64_t sequence,
                   const SyncMessage& message, std::uint8_t stream = 9, std::uint64_t relay_time = kStart) {
  // The epoch, stream and sequence are the caller's to choose, which lets a test build a replay,
  // an unknown key epoch or a fresh stream without a second session.
  crypto::BodyHeader header;
  header.epoch = epoch;
  header.stream = crypto::StreamId{stream};
  header.sequence = sequence;
  const auto body = *encode_sync_message(message);
  const auto sealed =
      crypto::seal_body(crypto::Key32{7}, header, from.bytes, crypto::FrameTarget::device(to.bytes), body);
  // The delivered layout is one byte of value 1, the sender's 16 id bytes, then the relay time as
  // 8 bytes with the highest first. That makes 25 bytes, so the sealed body starts at index 25.
  Bytes frame{1};
  frame.insert(frame.end(), from.bytes.begin(), from.bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(relay_time >> shift));
  frame.insert(frame.end(), sealed.begin(), sealed.end());
  return frame;
}

// Names a hub but lists no devices and carries no signature, which is enough where the frame is
// expected to be refused.
SyncMessage roster_of(const Uuid& hub) { return SyncMessage{SyncMessage::Roster{hub, {}}}; }

// Keeps the order of the events of kind E but loses their place among the other kinds. Tests that
// care about order across kinds index the event list itself.
template <typename E> std::vector<E> only(const std::vector<SessionEvent>& events) {
  std::vector<E> found;
  for (const auto& event : events)
    if (const auto* each = std::get_if<E>(&event.body))
      found.push_back(*each);
  return found;
}

// Each text must decode, since the result is dereferenced unchecked.
std::vector<Control> texts(const std::vector<SessionEvent>& events) {
  std::vector<Control> found;
  for (const auto& text : only<SessionEvent::SendText>(events))
    found.push_back(*decode_control(text.text));
  return found;
}

// Made before the network that keeps its libraries in it.
struct SessionFolder {
  tessalytack::testing::TempDir dir_;
};

// The folder is the first base, so it exists when dir_.path() is passed to the network and
// outlives the nodes whose libraries lie in it.
class SessionTest : public ::testing::Test, protected SessionFolder, public SessionNetwork {
protected:
  SessionTest() : SessionNetwork(dir_.path()) {}
  // A failed ASSERT leaves only this helper, so the calling test carries on after the failure is
  // recorded.
  void settle() { ASSERT_TRUE(settle_all()) << "the sessions did not settle"; }

  // A hub and a member sharing one library key at epoch 0.
  std::pair<Node*, Node*> hub_and_member() {
    Node& hub = add(1);
    Node& member = add(2);
    // Comes after both add calls because it covers only the devices attached so far. The key is
    // the one sealed_frame uses, so hand-made frames open in these sessions.
    share_library(hub, crypto::Key32{7});
    return {&hub, &member};
  }

  // A hub and two members in one library; the second member joins the first's roster.
  std::tuple<Node*, Node*, Node*> hub_and_two_members() {
    auto [hub, first] = hub_and_member();
    Node& second = add(3);
    // The third device came after share_library, so its key and roster entry are given by hand.
    second.store.key = first->store.key;
    auto roster = sync::load_library_state(first->replica.db())->roster;
    roster_put(*roster, RosterEntry{second.id, key_of(3).public_key()});
    // Saved straight to the library with no key in the state. Going through the node's own store
    // would set its key to that empty value and lose the shared one.
    for (Node* node : {hub, first, &second})
      EXPECT_TRUE(sync::save_library_state(node->replica.db(), LibraryState{std::nullopt, hub->id, roster}));
    return {hub, first, &second};
  }
};

// The devices a step's frames go to, in order.
std::vector<Uuid> frame_targets(const std::vector<SessionEvent>& events) {
  std::vector<Uuid> targets;
  for (const auto& frame : only<SessionEvent::SendFrame>(events)) {
    Uuid to;
    // An outgoing frame has the target's id after its first byte, in the place where a delivered
    // frame has the sender's.
    std::copy_n(frame.bytes.begin() + 1, 16, to.bytes.begin());
    targets.push_back(to);
  }
  return targets;
}

std::string account_text(const Uuid& hub, std::uint32_t epoch) {
  return encode_control(Control{Control::Account{hub, epoch}});
}

// The node has no stored key, so the first report is false with epoch 0. The indexes rely on the
// key report coming before the phase.
TEST_F(SessionTest, FirstStepReportsNoKeyAndThePhase) {
  Node& node = add(1);
  const auto events = node.step(SessionInput::Connecting{}, now_);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<SessionEvent::KeyEpoch>(events[0].body), (SessionEvent::KeyEpoch{false, 0}));
  EXPECT_EQ(std::get<SessionEvent::PhaseChanged>(events[1].body).phase.kind, SessionPhase::Kind::Connecting);
  // A tick changes nothing that was reported.
  EXPECT_TRUE(node.step(SessionInput::Tick{}, now_).empty());
}

// The challenges are handed in directly, without the relay, so that two can arrive on one opened
// connection. Their nonces differ, and the signatures must differ with them, which shows that the
// second hello is not the first one repeated.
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

  // The relay now sends a challenge of its own, the third on this link. Its hello must pass the
  // relay's check even though the earlier two hellos were never routed.
  relay_.connect(node.id, now_);
  settle();
  ASSERT_EQ(node.session.link(), LinkState::Welcomed);
  EXPECT_EQ(relay_.refused_hellos, 0);
  // Once the link is welcomed, a late challenge and a second welcome must both produce no event at
  // all.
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
  // The limit is 300'000 ms in either direction and is itself still allowed; one millisecond more
  // counts as skew.
  for (const Case& c : {Case{300'000, false}, Case{-300'000, false}, Case{300'001, true}, Case{-300'001, true}}) {
    // All these nodes are number 1, so each needs a folder of its own. They are stepped by hand
    // and never join the network.
    Node node(dir_.path() / fmt::format("skew{}", c.offset), 1);
    (void)node.step(SessionInput::Opened{}, now_);
    // Added as signed numbers because the offset may be negative, then turned back into the
    // unsigned time the relay sends.
    const auto time = static_cast<std::uint64_t>(static_cast<std::int64_t>(now_) + c.offset);
    const auto events = node.step(SessionInput::Text{encode_control(Control{Control::Challenge{{}, time}})}, now_);
    EXPECT_EQ(node.session.clock_skew(), c.skewed) << c.offset;
    // The reported offset is the device's clock minus the relay's: a relay 300'000 ms ahead gives
    // -300'000.
    EXPECT_EQ(only<SessionEvent::ClockOffset>(events).at(0).offset, -c.offset);
  }
  Node far(dir_.path() / "far", 1);
  (void)far.step(SessionInput::Opened{}, 0);
  const auto events = far.step(SessionInput::Text{encode_control(Control{Control::Challenge{{}, UINT64_MAX}})}, 0);
  // The true difference, 0 minus UINT64_MAX, is far below what a signed 64-bit number holds, so
  // the lowest value is reported instead of a wrapped one.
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
  // The reason text matters only together with its code: "device_limit" gives DeviceLimit under
  // 4008 but plain Offline under 4001. Code 4005 means StartedOver unless this device has its own
  // start-over under way, when the close is expected and leaves it merely Offline.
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
    // Set before the Opened step, so the session works with a stored key from its first event.
    node.store.key = EpochKey{crypto::Key32{3}, 0};
    (void)node.step(SessionInput::Opened{}, now_);
    Control::Welcome welcome;
    welcome.time = now_;
    welcome.status = DeviceStatus::active;
    (void)node.step(SessionInput::Text{encode_control(Control{welcome})}, now_);
    // Asked after the welcome and before the close, so the request is still unanswered when code
    // 4005 arrives.
    if (c.start_over_in_flight)
      (void)node.ask(ClientRequest::StartOver{"token"}, now_);
    const auto events = node.step(SessionInput::Closed{c.code, c.reason}, now_);
    const auto phases = only<SessionEvent::PhaseChanged>(events);
    // Exactly one phase report is allowed per close, so a passing state on the way to the pause
    // would fail here.
    ASSERT_EQ(phases.size(), 1u) << c.code << " " << c.reason;
    EXPECT_EQ(phases[0].phase, c.expected) << c.code << " " << c.reason;
  }
}

// The handshake is completed first, so the error reaches a welcomed session. Its text must come
// through unchanged as the notice's detail.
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
  // Checks that there is a sending key to lose; without it the checks after the removal could pass
  // on a session that never had one.
  ASSERT_TRUE(member->session.send_state().epoch);
  // The relay queues this close with its code and settling delivers it, unlike drop, which steps
  // the session with no code.
  relay_.close(member->id, 4003);
  settle();
  EXPECT_TRUE(member->session.keys().empty());
  EXPECT_FALSE(member->session.send_state().epoch);
  // Equal to a default state, so the key, the hub and the roster are all gone from the session as
  // well as from the library.
  EXPECT_EQ(member->session.library(), LibraryState{});
  auto stored = sync::load_library_state(member->replica.db());
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->roster);
  EXPECT_FALSE(stored->hub);
  // The store's key follows each save, so it is empty only because the session saved a state
  // without one.
  EXPECT_FALSE(member->store.key);
  // A tick must not lift the pause or report it again. The last phase in seen is therefore still
  // the one from the close.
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
  // The member starts with a bookmark the hub lacks, so equal dumps need changes to travel both
  // ways.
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
  // The session learns of the new bookmark only through this request, and its frames leave only
  // because the events are routed.
  route(*member, member->ask(ClientRequest::LocalChanges{}, now_));
  settle();
  EXPECT_EQ(hub->replica.dump(), member->replica.dump());
}

TEST_F(SessionTest, AFirstSyncOfManyPagesRaisesTheMembersVectorOnce) {
  // Pages of 8 KiB: the hub's 300 bookmarks take dozens of pages.
  page_limit_ = 8192;
  // Each session takes its page size when it is made, so the smaller limit has to be in place
  // before this call.
  auto [hub, member] = hub_and_member();
  for (int i = 0; i < 300; ++i)
    hub->replica.add_bookmark(fmt::format("https://site{}.example/", i), fmt::format("Site {}", i));
  open(*hub);
  open(*member);
  settle();
  EXPECT_EQ(hub->replica.dump(), member->replica.dump());
  // Equal rows are not enough: the member must also record having as much as the hub does, or it
  // would ask for the same changes later.
  EXPECT_EQ(*load_vector(member->replica.db()), *load_vector(hub->replica.db()));
  EXPECT_EQ(member->session.peers().at(hub->id).repulls, 0u);

  // Nothing is left to send: asking again brings no change.
  member->seen.clear();
  // The events seen so far were cleared first, since they hold the ChangesApplied of the first
  // sync.
  route(*member, member->ask(ClientRequest::SyncNow{}, now_));
  settle();
  EXPECT_TRUE(only<SessionEvent::ChangesApplied>(member->seen).empty());
}

TEST_F(SessionTest, RefusedFrames) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  // A length of 24 is one byte short of the 25 that precede the sealed body. A length of 1'048'602
  // leaves 1'048'577 bytes after them, one more than 1 MiB.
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
  // Copied out and the inbox cleared, so the member gets this frame only by hand and the relay
  // does not deliver it as well.
  const Bytes frame = std::get<RelayDelivery::Frame>(inbox.front().body).bytes;
  inbox.clear();
  // The first pass must be taken, or the second would prove nothing about replays.
  EXPECT_TRUE(only<SessionEvent::FrameRejected>(member->step(SessionInput::Binary{frame}, now_)).empty());
  EXPECT_EQ(only<SessionEvent::FrameRejected>(member->step(SessionInput::Binary{frame}, now_)),
            (std::vector{SessionEvent::FrameRejected{hub->id, RejectedFrameKind::Replayed}}));

  // A body of version 2 holds the sender as newer and names it.
  Bytes newer = frame;
  // Index 25 is the first byte of the sealed body, after the type byte, the sender's id and the
  // relay time. The frame itself has been taken before, yet the version decides what happens here.
  newer[25] = 2;
  const auto answered = member->step(SessionInput::Binary{newer}, now_);
  EXPECT_EQ(only<SessionEvent::UpdateFrom>(answered), (std::vector{SessionEvent::UpdateFrom{hub->id}}));
  EXPECT_EQ(only<SessionEvent::SendFrame>(answered).size(), 1u);
}

TEST_F(SessionTest, SealedFramesFromOutsideTheRosterOrUnderUnknownEpochsAreRefused) {
  auto [hub, member] = hub_and_member();
  Node& outsider = add(3);
  // The outsider holds the right key and is missing only from the roster, which was made before it
  // was added. That leaves the roster as the sole reason for its refusal.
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
  // The three cases are a device with the key but no roster entry, the hub under an epoch the
  // member has no key for, and an id that was never added. Each frame takes the next sequence
  // number, so none can be mistaken for a replay.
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
  // The sender is listed and its frame opens, so the refusal is about the kind of message:
  // Unexpected, not Refused.
  EXPECT_EQ(only<SessionEvent::FrameRejected>(from_member),
            (std::vector{SessionEvent::FrameRejected{member->id, RejectedFrameKind::Unexpected}}));
}

TEST_F(SessionTest, RequestRefusalsAndTheHubHandOver) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  // Gives the text only when there is exactly one notice and it is a refusal, and "-" otherwise.
  // Each comparison below therefore also rules out extra notices.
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
  // Rejecting a device that is not pairing is silent, while approving it is refused with a notice.
  EXPECT_TRUE(hub->ask(ClientRequest::RejectDevice{member->id}, now_).empty());

  // Asking twice sends one request and tells twice.
  auto first = member->ask(ClientRequest::AskToBeHub{}, now_);
  auto second = member->ask(ClientRequest::AskToBeHub{}, now_);
  EXPECT_EQ(only<SessionEvent::SendFrame>(first).size(), 1u);
  EXPECT_TRUE(only<SessionEvent::SendFrame>(second).empty());
  // The asker is told with kind 0, and the hub learns of the request with kind 1 once the frame
  // arrives.
  EXPECT_EQ(only<SessionEvent::HubTransferUpdate>(second).at(0).kind, 0);
  // Routing the first answer is enough, as the second holds no frame.
  route(*member, first);
  settle();
  ASSERT_EQ(only<SessionEvent::HubTransferUpdate>(hub->seen).back().kind, 1);

  // Granting sends the hub change before the answer.
  const auto granted = hub->ask(ClientRequest::AnswerHubRequest{true}, now_);
  ASSERT_EQ(granted.size() >= 2, true);
  // The order matters because events are routed one by one: the relay has the new hub before the
  // member's answer is passed on.
  EXPECT_TRUE(std::holds_alternative<Control::SetHub>(
      decode_control(std::get<SessionEvent::SendText>(granted[0].body).text)->body));
  EXPECT_TRUE(std::holds_alternative<SessionEvent::SendFrame>(granted[1].body));
  route(*hub, granted);
  settle();
  // Checked on the member's side, so the grant has to have travelled through the relay and been
  // accepted.
  EXPECT_EQ(member->session.hub(), member->id);
}

TEST_F(SessionTest, RemovingADeviceMakesTheNextKey) {
  auto [hub, member] = hub_and_member();
  relay_.set_epoch(7);
  // The hub's key is at 9 while the relay announces 7. The next key must be 10, one above the
  // higher of the two; counting from the relay would give 8, below a key already in use.
  hub->store.key = EpochKey{crypto::Key32{7}, 9};
  open(*hub);
  settle();
  const auto events = hub->ask(ClientRequest::RemoveDevice{member->id}, now_);
  const auto sent = texts(events);
  ASSERT_EQ(sent.size(), 2u);
  // The revocation goes out before the new epoch.
  EXPECT_EQ(std::get<Control::Revoke>(sent[0].body).device, member->id);
  EXPECT_EQ(std::get<Control::Epoch>(sent[1].body).epoch, 10u);
  // The new key is already stored although nothing has been routed yet, so it would survive a
  // connection lost at this point.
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
  // A hub without a key makes one numbered above the announced epoch. Above UINT32_MAX that would
  // wrap to 0, so it must make none and say so in a notice.
  relay_.set_epoch(UINT32_MAX);
  open(hub);
  settle();
  EXPECT_TRUE(hub.session.keys().empty());
  EXPECT_FALSE(hub.session.send_state().epoch);
  const auto notices = only<SessionEvent::Notice>(hub.seen);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().detail, "no key epoch is left");
}

TEST_F(SessionTest, KeyChoiceFollowsTheAnnouncedEpochAndRetiresOlderKeys) {
  Node& hub = add(1);
  relay_.set_hub(hub.id);
  relay_.set_epoch(3);
  hub.store.key = EpochKey{crypto::Key32{7}, 3};
  open(hub);
  settle();
  // Announced 4 above the newest 3: the hub makes 5 and still seals with 3.
  (void)hub.step(SessionInput::Text{account_text(hub.id, 4)}, now_);
  // The new key's number comes from the announcement, 4 + 1 = 5, and the old key 3 is kept beside
  // it.
  ASSERT_EQ(hub.session.keys().size(), 2u);
  EXPECT_TRUE(hub.session.keys().contains(5));
  struct Case {
    std::uint32_t announced;
    std::uint32_t sending;
  };
  // A key seals only once its own epoch is announced. There is no key for 4 or 2, so sending stays
  // with 3; announcing 5 switches to the new key.
  for (const Case& c : {Case{4, 3}, Case{2, 3}, Case{5, 5}}) {
    (void)hub.step(SessionInput::Text{account_text(hub.id, c.announced)}, now_);
    EXPECT_EQ(hub.session.send_state().epoch, c.sending) << c.announced;
  }
  const auto retire = hub.session.keys().at(3).retire_at;
  // The replaced key stays for 60'000 ms after the switch, so frames sealed under it shortly
  // before can still be opened.
  ASSERT_EQ(retire, now_ + 60'000);
  (void)hub.step(SessionInput::Tick{}, now_ + 59'999);
  EXPECT_TRUE(hub.session.keys().contains(3));
  (void)hub.step(SessionInput::Tick{}, now_ + 60'000);
  // The key goes at the retire time itself, not one tick later: it is still there at 59'999 and
  // gone at 60'000.
  EXPECT_FALSE(hub.session.keys().contains(3));
}

TEST_F(SessionTest, AKeyReplacedAtTheSameEpochSealsFromThenOn) {
  Node& hub = add(1);
  hub.store.key = EpochKey{crypto::Key32{7}, 2};
  (void)hub.step(SessionInput::Opened{}, now_);
  ASSERT_EQ(hub.session.send_state().epoch, 2u);
  // Kept from before the start-over, to compare with the stream used under the new key.
  const auto stream = hub.session.send_state().stream;
  // This device started the account over: a new key under the epoch the relay still announces.
  Control::Welcome welcome;
  welcome.status = DeviceStatus::active;
  welcome.hub = hub.id;
  welcome.epoch = 2;
  welcome.devices = {hub.info(DeviceStatus::active)};
  welcome.time = now_;
  // The welcome names this very device as the one that started over, while the epoch stays at 2.
  // The session therefore can't tell from the number alone that its key is out of date.
  welcome.started_over = StartedOver{hub.id, now_, 3};
  (void)hub.step(SessionInput::Text{encode_control(Control{welcome})}, now_);
  // The new key takes the old one's place under epoch 2, so there is one entry and no older key
  // left to retire.
  ASSERT_EQ(hub.session.keys().size(), 1u);
  const auto& renewed = hub.session.keys().at(2).key;
  EXPECT_NE(renewed, (crypto::Key32{7}));
  EXPECT_EQ(hub.session.send_state().key, renewed);
  // The stream changes along with the key, although the epoch in the header is the same as before.
  EXPECT_NE(hub.session.send_state().stream, stream);
}

TEST_F(SessionTest, AnActiveRecordTwiceGreetsOnce) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  settle();
  // The relay is not connected for the member, so the hand-made welcome below is the only one it
  // gets.
  route(*member, member->step(SessionInput::Opened{}, now_));
  Control::Welcome welcome;
  // Starting as pending makes the device record that follows the moment of activation, which is
  // what triggers the greeting.
  welcome.status = DeviceStatus::pending;
  welcome.hub = hub->id;
  welcome.devices = {hub->info(DeviceStatus::active), member->info(DeviceStatus::pending)};
  welcome.online = {hub->id, member->id};
  welcome.time = now_;
  (void)member->step(SessionInput::Text{encode_control(Control{welcome})}, now_);
  const std::string active = encode_control(Control{Control::Device{member->info(DeviceStatus::active)}});
  EXPECT_EQ(frame_targets(member->step(SessionInput::Text{active}, now_)), std::vector{hub->id});
  // The first greeting was never routed, so the hub can't have answered it. The silence comes from
  // the repeated record alone.
  EXPECT_TRUE(frame_targets(member->step(SessionInput::Text{active}, now_)).empty());
}

TEST_F(SessionTest, AMemberSyncsWithTheHubWhileItIsThereAndWithTheOthersWhenItGoes) {
  auto [hub, first, third] = hub_and_two_members();
  Node& second = *third;
  // The first member opens last, when the hub and the second member are both online, so it has a
  // real choice of partner.
  open(*hub);
  open(second);
  settle();
  open(*first);
  settle();
  // Compares with a list of the same length that holds the hub in every place, so a single frame
  // to the second member would fail it.
  EXPECT_EQ(frame_targets(first->seen), std::vector(frame_targets(first->seen).size(), hub->id));
  first->seen.clear();
  // Only the relay is told; the hub's own session gets no Closed step. The first member has to
  // notice from what the relay sends.
  relay_.disconnect(hub->id);
  settle();
  const auto targets = frame_targets(first->seen);
  ASSERT_FALSE(targets.empty());
  // The first frame after the hub has gone must go to the other member, without any request from
  // the test.
  EXPECT_EQ(targets.front(), second.id);

  // The others now exchange changes with each other.
  second.replica.add_bookmark("https://second.example/", "From the second member");
  route(second, second.ask(ClientRequest::LocalChanges{}, now_));
  settle();
  EXPECT_EQ(first->replica.dump(), second.replica.dump());
}

// A member's batch states covers that hold what the hub had already, the other member's changes
// among them; the hub must still pass those changes on to it.
TEST_F(SessionTest, TheHubPassesOnAMembersChangesToTheOtherMemberWhoseBatchCoveredThem) {
  auto [hub, first, second] = hub_and_two_members();
  for (Node* node : {hub, first, second})
    open(*node);
  settle();
  // Streams move only when a test lets one send.
  send_more_ = false;
  // Starts a stream at most: with send_more_ off, the batch itself waits for a send call.
  const auto push = [&](Node& node, const std::string& address) {
    node.replica.add_bookmark(address, "Title");
    route(node, node.ask(ClientRequest::LocalChanges{}, now_));
  };
  // Gives the node one room-to-send step and delivers whatever follows from it, but lets no other
  // stream move.
  const auto send = [&](Node& node) {
    route(node, node.step(SessionInput::SendMore{}, now_));
    settle();
  };
  // The hub's stream to the first member is made before the second member's change arrives.
  push(*hub, "https://hub.example/");
  // When this reaches the hub, the hub's waiting stream to the first member is already made and
  // does not hold it.
  push(*second, "https://second.example/");
  send(*second);
  // The hub's ack to the first member's batch states the second member's change...
  push(*first, "https://first-1.example/");
  send(*first);
  // ...so the first member's next batch covers it, though the first member never had it.
  push(*first, "https://first-2.example/");
  send(*first);
  // The hub's held-back streams may now run to their end.
  send_more_ = true;
  settle();
  // Had the hub taken the first member's cover as proof of possession, second.example would be
  // missing from this dump.
  EXPECT_EQ(first->replica.dump(), hub->replica.dump());
  EXPECT_EQ(second->replica.dump(), hub->replica.dump());
  // Equal vectors show that the first member's record matches what it now holds.
  EXPECT_EQ(*load_vector(first->replica.db()), *load_vector(hub->replica.db()));
}

TEST_F(SessionTest, PushesWaitForIdlePartnersAndStartOnlyWithSomethingToSend) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  // Nothing new: a push starts no stream and sends nothing.
  EXPECT_TRUE(only<SessionEvent::SendFrame>(hub->ask(ClientRequest::LocalChanges{}, now_)).empty());
  EXPECT_FALSE(is_syncing(hub->session));

  for (int i = 0; i < 5; ++i)
    hub->replica.add_bookmark(fmt::format("https://p{}.example/", i), "P");
  // Keeps the stream open after it starts, so the next push falls in the middle of it.
  send_more_ = false;
  route(*hub, hub->ask(ClientRequest::LocalChanges{}, now_));
  ASSERT_TRUE(is_syncing(hub->session));
  // A second push during the stream only marks the partner.
  hub->replica.add_bookmark("https://during.example/", "During");
  EXPECT_TRUE(only<SessionEvent::SendFrame>(hub->ask(ClientRequest::LocalChanges{}, now_)).empty());
  // The mark stands in for the second stream: the change waits until the partner has acked the
  // current one.
  EXPECT_TRUE(hub->session.peers().at(member->id).changes_pending);
  send_more_ = true;
  settle();
  // The ack started the next stream, which brought the last change too.
  EXPECT_EQ(hub->replica.dump(), member->replica.dump());
  // The mark must be gone after the follow-up stream, or the hub would go on starting streams with
  // nothing new in them.
  EXPECT_FALSE(hub->session.peers().at(member->id).changes_pending);
}

TEST_F(SessionTest, OneRoomToSendStepSendsFourMessagesToTheFirstBusyPeers) {
  Node& hub = add(1);
  relay_.set_hub(hub.id);
  const crypto::Key32 key{7};
  std::vector<Node*> members;
  // Five members, one more than a single step serves.
  for (int n = 2; n <= 6; ++n)
    members.push_back(&add(n));
  Roster roster{hub.id, {}};
  for (auto& node : nodes_)
    roster_put(roster, RosterEntry{node->id, key_of(node->id.bytes[15]).public_key()});
  for (auto& node : nodes_) {
    node->store.key = EpochKey{key, 0};
    // Written directly to the library, since the node's own store would replace its key with the
    // state's empty one.
    ASSERT_TRUE(sync::save_library_state(node->replica.db(), LibraryState{std::nullopt, hub.id, roster}));
  }
  hub.replica.add_bookmark("https://shared.example/", "Shared");
  send_more_ = false;
  for (auto& node : nodes_)
    open(*node);
  settle();
  std::size_t busy = 0;
  for (const auto& [id, state] : hub.session.peers())
    busy += state.stream ? 1 : 0;
  // All five streams must be waiting before the step, or a list of four targets would say nothing
  // about the limit.
  ASSERT_EQ(busy, 5u);
  const auto targets = frame_targets(hub.step(SessionInput::SendMore{}, now_));
  // Devices 2 to 5 get one message each, and device 6 waits for the next step. One busy peer does
  // not take all four places.
  EXPECT_EQ(targets, (std::vector{members[0]->id, members[1]->id, members[2]->id, members[3]->id}));
}

TEST_F(SessionTest, ReceivedMessagesByKind) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  // Only the schema varies between these hellos: 15 is accepted and 16 counts as newer.
  const auto hello = [&](std::uint32_t schema) {
    return SyncMessage{SyncMessage::Hello{2, schema, {}, true, "linux", "newer"}};
  };
  // A new stream at sequence 0 after the old one is taken; the same stream again is not.
  EXPECT_TRUE(only<SessionEvent::FrameRejected>(
                  member->step(SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 0, hello(15), 20)}, now_))
                  .empty());
  // The same stream 20 and sequence 0 as the frame just taken.
  EXPECT_EQ(only<SessionEvent::FrameRejected>(
                member->step(SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 0, hello(15), 20)}, now_)),
            (std::vector{SessionEvent::FrameRejected{hub->id, RejectedFrameKind::Replayed}}));
  // Stream 21 may begin at sequence 0 again, because sequences are counted within a stream.
  EXPECT_TRUE(only<SessionEvent::FrameRejected>(
                  member->step(SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 0, hello(15), 21)}, now_))
                  .empty());

  // A hello of a newer schema holds the peer and is not answered.
  const auto newer = member->step(SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 0, hello(16), 22)}, now_);
  EXPECT_TRUE(only<SessionEvent::SendFrame>(newer).empty());
  EXPECT_EQ(only<SessionEvent::UpdateFrom>(newer), (std::vector{SessionEvent::UpdateFrom{hub->id}}));
  // The hold on the peer outlasts the message, so later steps know that it is ahead of this
  // device.
  EXPECT_EQ(member->session.peers().at(hub->id).hold, PeerHold::Outdated);
}

TEST_F(SessionTest, ABigBatchAppliesAtTheThresholdAndIsAckedAtItsLast) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  std::vector<Group> groups;
  for (int i = 0; i < 20'000; ++i) {
    // Each group gets its own id from i + 1, so the batch is 20'000 separate tags and not one tag
    // changed many times.
    Group group{EntityKind::Tag, uuid(record_uid('a', i + 1)), {}, std::nullopt};
    group.fields.push_back(
        FieldChange{"name", json::Value(fmt::format("tag{}", i)), Clock{(kStart << 16) + 1, hub->replica.id(), 1}});
    groups.push_back(std::move(group));
  }
  const auto first =
      member->step(SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 100,
                                                     SyncMessage{SyncMessage::Changes{std::move(groups), {}, false}})},
                   now_);
  // The message is not marked as the last, so no ack may go out even though its groups are already
  // applied.
  EXPECT_TRUE(only<SessionEvent::SendFrame>(first).empty());
  ASSERT_TRUE(member->session.peers().at(hub->id).batch);
  // An open batch with no groups but 20'000 received means the groups were applied and released
  // early, not held in memory until the end.
  EXPECT_TRUE(member->session.peers().at(hub->id).batch->groups.empty());
  EXPECT_EQ(member->session.peers().at(hub->id).batch->received, 20'000u);
  const auto last = member->step(
      SessionInput::Binary{sealed_frame(hub->id, member->id, 0, 101, SyncMessage{SyncMessage::Changes{{}, {}, true}})},
      now_);
  // The closing message brings no groups of its own; its last mark alone is enough to send the ack
  // for the whole batch.
  EXPECT_EQ(frame_targets(last).front(), hub->id);
  EXPECT_EQ(only<SessionEvent::PeerAcked>(last), (std::vector{SessionEvent::PeerAcked{hub->id}}));
}

TEST_F(SessionTest, ASecondHubRequestWhileOneIsOpenIsAnsweredBusy) {
  auto [hub, first, third] = hub_and_two_members();
  Node& second = *third;
  for (Node* node : {hub, first, &second})
    open(*node);
  settle();
  // The hub never answers this request, so it is still open when the second one arrives.
  route(*first, first->ask(ClientRequest::AskToBeHub{}, now_));
  settle();
  route(second, second.ask(ClientRequest::AskToBeHub{}, now_));
  settle();
  const auto ended = only<SessionEvent::HubTransferUpdate>(second.seen);
  ASSERT_FALSE(ended.empty());
  // The second member's request has ended with kind 3, and the closing 3 is the code for the busy
  // answer.
  EXPECT_EQ(ended.back(), (SessionEvent::HubTransferUpdate{3, hub->id, {}, 3}));
  // Refusing sends only the answer.
  const auto refused = hub->ask(ClientRequest::AnswerHubRequest{false}, now_);
  // The hub stays the same, so the relay has nothing to be told. The single frame goes to the
  // first member, whose request is the open one; the busy second member did not replace it.
  EXPECT_TRUE(only<SessionEvent::SendText>(refused).empty());
  EXPECT_EQ(frame_targets(refused), std::vector{first->id});
}

TEST_F(SessionTest, AStartOverWhileAwayGoesOutRightAfterTheNextDirectory) {
  Node& node = add(1);
  relay_.set_hub(node.id);
  // Without a connection the request may send nothing, and the session must keep the token for
  // later.
  EXPECT_TRUE(only<SessionEvent::SendText>(node.ask(ClientRequest::StartOver{"token-1"}, now_)).empty());
  open(node);
  settle();
  // Starts at the size as the mark for not found, and the loop keeps the last Directory it meets.
  // With none found, the bounds check below fails before anything is read past the end.
  std::size_t directory = node.seen.size();
  for (std::size_t i = 0; i < node.seen.size(); ++i)
    if (std::holds_alternative<SessionEvent::Directory>(node.seen[i].body))
      directory = i;
  ASSERT_LT(directory + 1, node.seen.size());
  const auto* text = std::get_if<SessionEvent::SendText>(&node.seen[directory + 1].body);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<Control::StartOver>(decode_control(text->text)->body).token, "token-1");
}

TEST_F(SessionTest, ARosterTakesOnlyTheHubsSignatureAtTheNewestEpoch) {
  auto [hub, member] = hub_and_member();
  // Both stores and the relay move to epoch 2 before the sessions open, so epoch 1 is older than
  // the newest key in the cases below.
  for (Node* node : {hub, member})
    node->store.key = EpochKey{crypto::Key32{7}, 2};
  relay_.set_epoch(2);
  open(*hub);
  open(*member);
  settle();
  const Uuid stranger = device_id(9);
  // Adds the stranger to the roster the member holds now, so a taken roster differs by that one
  // entry. The statement is built while the signature is still empty, and the signature is put in
  // afterwards.
  auto roster_adding = [&](std::uint32_t epoch, const crypto::SigningKey& signer) {
    Roster grown = *member->session.library().roster;
    roster_put(grown, RosterEntry{stranger, key_of(9).public_key()});
    SyncMessage::Roster roster{grown.hub, grown.devices, epoch, {}};
    roster.sig = crypto::sign_statement(signer, roster_statement_of(roster));
    return SyncMessage{roster};
  };
  struct Case {
    const char* what;
    std::uint32_t epoch;
    crypto::SigningKey signer;
    bool taken;
  };
  // The order matters: the last case succeeds and leaves the stranger listed, so a refusal tested
  // after it would find the stranger there already.
  const Case cases[] = {
      {"signed by a member", 2, key_of(2), false},
      {"signed before the newest key", 1, key_of(1), false},
      {"signed by the hub", 2, key_of(1), true},
  };
  std::uint64_t sequence = 50;
  for (const Case& c : cases) {
    // Every frame comes from the hub and is sealed under epoch 2. Only the roster's signer and its
    // signed epoch can decide the outcome.
    const auto events = member->step(
        SessionInput::Binary{sealed_frame(hub->id, member->id, 2, sequence++, roster_adding(c.epoch, c.signer), 30)},
        now_);
    const bool listed = std::ranges::any_of(member->session.library().roster->devices,
                                            [&](const RosterEntry& entry) { return entry.id == stranger; });
    EXPECT_EQ(listed, c.taken) << c.what;
    EXPECT_EQ(only<SessionEvent::FrameRejected>(events).empty(), c.taken) << c.what;
  }
  // The hub, the member and the stranger: the accepted roster was saved to the library, not just
  // kept in the session.
  EXPECT_TRUE(sync::load_library_state(member->replica.db())->roster->devices.size() == 3);
}

TEST(ClipDeviceName, KeepsWholeCharactersWithinOneHundredTwentyEightUnits) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // One character of four UTF-8 bytes that counts as two UTF-16 units. After 127 letters it would
  // reach 129 units, so it is dropped whole. After 126 it ends at exactly 128 and stays, although
  // the text is then 130 bytes long.
  const std::string astral = "\xF0\x9F\x98\x80";
  for (const Case& c :
       {Case{std::string(128, 'a'), std::string(128, 'a')}, Case{std::string(127, 'a') + astral, std::string(127, 'a')},
        Case{std::string(126, 'a') + astral, std::string(126, 'a') + astral},
        Case{std::string(200, 'a'), std::string(128, 'a')}, Case{"", ""}})
    EXPECT_EQ(clip_device_name(c.name), c.expected) << c.name.size();
}

TEST_F(SessionTest, AHeldPeerIsNotGreeted) {
  auto [hub, member] = hub_and_member();
  open(*hub);
  open(*member);
  settle();
  // The member says it needs an update: the hub holds it and greets it no more.
  (void)hub->step(SessionInput::Binary{sealed_frame(member->id, hub->id, 0, 0,
                                                    SyncMessage{SyncMessage::Error{WireErrorCode::update_needed}}, 30)},
                  now_);
  // This hold comes from the peer's own statement that it needs an update, unlike Outdated, which
  // follows from a newer hello.
  ASSERT_EQ(hub->session.peers().at(member->id).hold, PeerHold::UpdateNeeded);
  // The member is still connected to the relay, so it is the hold and not absence that keeps the
  // hub from greeting it.
  EXPECT_TRUE(frame_targets(hub->ask(ClientRequest::SyncNow{}, now_)).empty());
  // Without the hold the same request greets it.
  EXPECT_EQ(frame_targets(member->ask(ClientRequest::SyncNow{}, now_)), (std::vector{hub->id}));
}

} // namespace
} // namespace tessalytack::sync::testing
