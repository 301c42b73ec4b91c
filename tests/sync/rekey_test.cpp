// Rekeying on a fake clock: who asks the hub for the newest key and when, what the hub refuses,
// the hub's epoch upkeep, removals that make a new key, and what a member seals meanwhile.
#include "pair_fixture.hpp"

namespace tessalytack::sync::testing {
namespace {

std::string account_of(const Uuid& hub, std::uint32_t epoch) {
  return encode_control(Control{Control::Account{hub, epoch}});
}

// A kind-1 body under `epoch` from `from`, as the relay delivers it; its seal is never reached.
Bytes sealed_under(const Uuid& from, std::uint32_t epoch, std::uint64_t relay_time) {
  // Only the epoch is filled in. The member turns such a frame away on its epoch alone, so forty
  // filler bytes will do for the sealed part.
  crypto::BodyHeader header;
  header.epoch = epoch;
  return delivered_frame(from, relay_time, header, Bytes(40, 0x11));
}

// The statement binds the device, the hub, the ephemeral key and the device's public key, and is
// signed with that device's own key. When the hub refuses such an offer, the cause is therefore
// the sender's standing and not a badly made signature.
PairMessage rekey_offer_of(int n, const Uuid& hub, const crypto::PublicKey& ephemeral) {
  const auto key = key_of(n);
  const auto statement = crypto::rekey_offer_statement(device_id(n).bytes, hub.bytes, ephemeral, key.public_key());
  return PairMessage{PairMessage::RekeyOffer{device_id(n), ephemeral, crypto::sign_statement(key, statement)}};
}

// Each test calls start() first, because hub_ is null and members_ is empty until then. Both only
// point at nodes that add() hands out by reference.
class Rekey : public PairTest {
protected:
  // A hub and `members` members sharing the key of `epoch`, all signed in.
  void start(int members, std::uint32_t epoch) {
    // Device 1 is the hub and members are numbered from 2, so start(2, 5) adds devices 2 and 3,
    // and members_[0] is device 2. A test that needs an outsider takes the next free number.
    hub_ = &add(1);
    for (int n = 2; n <= members + 1; ++n)
      members_.push_back(&add(n));
    // The key goes out before anyone signs in, and settle() comes last, so a test starts with the
    // sign-in traffic already behind it.
    share_library(*hub_, crypto::Key32{7}, epoch);
    open(*hub_);
    for (Node* member : members_)
      open(*member);
    settle();
  }

  Node* hub_ = nullptr;
  std::vector<Node*> members_;
};

TEST_F(Rekey, OnlyAMemberBelowTheAnnouncedEpochAsks) {
  start(1, 5);
  Node& member = *members_[0];
  struct Case {
    std::uint32_t announced;
    std::size_t offers;
  };
  // The member holds epoch 5, so 5 and 4 bring nothing new and 6 does. The asking case stays last
  // because its offer remains pending in the same session.
  for (const Case c : {Case{5, 0}, Case{4, 0}, Case{6, 1}}) {
    const auto events = feed(member, SessionInput::Text{account_of(hub_->id, c.announced)});
    EXPECT_EQ(pair_messages_of<PairMessage::RekeyOffer>(events).size(), c.offers) << c.announced;
  }
}

TEST_F(Rekey, TheHubHandsItsKeyOnlyToActiveMembersOfTheRoster) {
  start(1, 5);
  // Device 3 signs in after the library was shared. The last case shows that being called active
  // by the relay does not earn it the key.
  Node& outsider = add(3);
  open(outsider);
  settle();
  struct Case {
    int device;
    DeviceStatus status;
    bool keyed;
  };
  for (const Case c : {Case{2, DeviceStatus::active, true}, Case{2, DeviceStatus::pending, false},
                       Case{2, DeviceStatus::revoked, false}, Case{3, DeviceStatus::active, false}}) {
    const Uuid id = device_id(c.device);
    // This is a copy, so only what the hub is told changes. The relay's own record keeps its
    // status from one case to the next.
    DeviceInfo record = relay_.devices().at(id);
    record.status = c.status;
    (void)feed(*hub_, SessionInput::Text{encode_control(Control{Control::Device{record}})});
    const auto events = inject(*hub_, id, rekey_offer_of(c.device, hub_->id, crypto::PublicKey{9}));
    EXPECT_EQ(pair_messages_of<PairMessage::RekeyKey>(events).size(), c.keyed ? 1u : 0u) << c.device;
    if (c.keyed)
      continue;
    // A refusal shows on both sides: the sender gets an error and the hub's own caller gets an
    // event. The code is the same for pending, revoked and unknown devices, so the answer does not
    // tell them which applied.
    EXPECT_EQ(pair_errors(events), (std::vector{WireErrorCode::bad_signature})) << c.device;
    EXPECT_EQ(events_of<SessionEvent::FrameRejected>(events),
              (std::vector{SessionEvent::FrameRejected{id, RejectedFrameKind::Refused}}));
  }
}

TEST_F(Rekey, TheHubsEpochUpkeep) {
  struct Case {
    std::optional<std::uint32_t> held;
    std::uint32_t announced;
    std::uint32_t made;
    std::optional<std::uint32_t> told;
  };
  int n = 0;
  // A hub holding 4 that hears 7 goes one past the higher number, makes 8 and announces it. With
  // no key and epoch 0 announced, it makes its first key at 0 and announces nothing.
  for (const Case& c : {Case{4, 7, 8, 8}, Case{std::nullopt, 0, 0, std::nullopt}}) {
    // Each case needs a fresh session, since the stored key has to be in place before Opened is
    // stepped. The counter gives each hub a folder of its own.
    Node hub(dir_.path() / fmt::format("upkeep{}", n++), 1);
    if (c.held)
      hub.store.key = EpochKey{crypto::Key32{7}, *c.held};
    (void)hub.step(SessionInput::Opened{}, now_);
    Control::Welcome welcome;
    welcome.status = DeviceStatus::active;
    welcome.hub = hub.id;
    welcome.epoch = c.announced;
    welcome.devices = {hub.info(DeviceStatus::active)};
    welcome.online = {hub.id};
    welcome.time = now_;
    const auto events = hub.step(SessionInput::Text{encode_control(Control{welcome})}, now_);
    // The keys are ordered by epoch, so the last entry is the newest.
    EXPECT_EQ(hub.session.keys().rbegin()->first, c.made) << c.announced;
    std::optional<std::uint32_t> told;
    for (const auto& control : controls(events))
      if (const auto* epoch = std::get_if<Control::Epoch>(&control.body))
        told = epoch->epoch;
    EXPECT_EQ(told, c.told) << c.announced;
  }
}

TEST_F(Rekey, AnAcceptWithoutAnOfferOrAKeyBeforeTheAcceptIsUnexpected) {
  start(1, 5);
  Node& member = *members_[0];
  const SessionEvent::FrameRejected unexpected{hub_->id, RejectedFrameKind::Unexpected};
  EXPECT_EQ(events_of<SessionEvent::FrameRejected>(
                inject(member, hub_->id, PairMessage{PairMessage::RekeyAccept{crypto::PublicKey{3}, {}}})),
            (std::vector{unexpected}));
  (void)feed(member, SessionInput::Text{account_of(hub_->id, 6)});
  // The offer has to be out at this point. Otherwise the key below would be refused for want of an
  // offer, and not for want of the hub's accept.
  ASSERT_TRUE(member.session.rekey_pending());
  EXPECT_EQ(events_of<SessionEvent::FrameRejected>(
                inject(member, hub_->id, PairMessage{PairMessage::RekeyKey{6, crypto::SealedKey{}}})),
            (std::vector{unexpected}));
}

TEST_F(Rekey, AnUnansweredOfferGoesAgainWithANewEphemeralKey) {
  start(1, 5);
  Node& member = *members_[0];
  const std::uint64_t start_at = now_;
  const auto first =
      pair_messages_of<PairMessage::RekeyOffer>(feed(member, SessionInput::Text{account_of(hub_->id, 6)}));
  ASSERT_EQ(first.size(), 1u);
  // The wait is 30 seconds from the offer, and the two ticks pin its edge: nothing at 29,999 ms, a
  // new offer at 30,000 ms.
  EXPECT_TRUE(pair_messages_of<PairMessage::RekeyOffer>(tick_at(member, start_at + 29'999)).empty());
  const auto again = pair_messages_of<PairMessage::RekeyOffer>(tick_at(member, start_at + 30'000));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].eph, first[0].eph);
}

TEST_F(Rekey, AHubOutsideTheRosterIsNoticedOnce) {
  start(1, 5);
  Node& member = *members_[0];
  // The announced epoch equals the one held, so the unknown hub id is the only thing the member
  // can react to.
  const auto first = events_of<SessionEvent::Notice>(feed(member, SessionInput::Text{account_of(device_id(9), 5)}));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, NoticeKind::UntrustedHub);
  EXPECT_EQ(first[0].device, device_id(9));
  EXPECT_TRUE(events_of<SessionEvent::Notice>(feed(member, SessionInput::Text{account_of(device_id(9), 5)})).empty());
  EXPECT_EQ(member.session.library().hub, hub_->id);
}

TEST_F(Rekey, AFrameAboveTheRingAsksForTheKeyAndAnOlderOneDoesNot) {
  start(1, 5);
  Node& member = *members_[0];
  relay_.inbox(hub_->id).clear();
  (void)feed(member, SessionInput::Text{account_of(hub_->id, 6)});
  // The hub refuses: the member waits for the next reason to ask.
  const auto refused = inject(member, hub_->id, PairMessage{PairMessage::Error{WireErrorCode::bad_signature}});
  ASSERT_EQ(events_of<SessionEvent::Notice>(refused).size(), 1u);
  EXPECT_EQ(events_of<SessionEvent::Notice>(refused)[0].kind, NoticeKind::PeerError);
  // The refusal has to end the pending offer, so that the cases below show whether each frame
  // gives a reason to ask anew.
  EXPECT_FALSE(member.session.rekey_pending());
  struct Case {
    std::uint32_t epoch;
    std::size_t offers;
  };
  // The ring holds only epoch 5. Both frames are rejected as unknown, but 7 points to a newer key
  // that the hub may have, while 3 lies behind and gives no reason to ask.
  for (const Case c : {Case{3, 0}, Case{7, 1}}) {
    const auto events = feed(member, SessionInput::Binary{sealed_under(hub_->id, c.epoch, now_)});
    EXPECT_EQ(events_of<SessionEvent::FrameRejected>(events),
              (std::vector{SessionEvent::FrameRejected{hub_->id, RejectedFrameKind::UnknownEpoch}}));
    EXPECT_EQ(pair_messages_of<PairMessage::RekeyOffer>(events).size(), c.offers) << c.epoch;
  }
}

TEST_F(Rekey, AfterARemovalMembersSealNothingUntilTheyHoldTheNewKey) {
  start(2, 5);
  Node& member = *members_[0];
  Node& removed = *members_[1];
  const auto removal = request(*hub_, ClientRequest::RemoveDevice{removed.id});
  EXPECT_EQ(hub_->session.send_state().epoch, 6u);
  // The member hears of epoch 6 before the hub's key reaches it.
  (void)deliver(member);
  member.replica.add_bookmark("https://after.example/", "After the removal");
  // The new bookmark stays unsent although the member still holds key 5, because the removed
  // device was given that key too.
  EXPECT_EQ(sealed_count(request(member, ClientRequest::LocalChanges{})), 0u);
  EXPECT_EQ(sealed_count(feed(member, SessionInput::SendMore{})), 0u);
  settle();
  EXPECT_TRUE(member.session.keys().contains(6));
  EXPECT_EQ(member.session.send_state().epoch, 6u);
  EXPECT_TRUE(removed.session.keys().empty());
  // Equal dumps show that the bookmark held back earlier did go out once key 6 arrived.
  EXPECT_EQ(hub_->replica.dump(), member.replica.dump());
  (void)removal;

  // The old key retires a minute after the new one took over; a body under it is refused then,
  // before any sweep, and asks for nothing.
  const auto retire = member.session.keys().at(5).retire_at;
  ASSERT_TRUE(retire);
  // The clock stands exactly on the retirement time, which already counts as retired.
  now_ = *retire;
  const auto late = feed(member, SessionInput::Binary{sealed_under(hub_->id, 5, now_)});
  EXPECT_EQ(events_of<SessionEvent::FrameRejected>(late),
            (std::vector{SessionEvent::FrameRejected{hub_->id, RejectedFrameKind::UnknownEpoch}}));
  EXPECT_TRUE(pair_messages(late).empty());
}

TEST_F(Rekey, AKeyThatCannotBeSavedIsNeitherUsedNorAnnounced) {
  start(1, 5);
  // From here on the hub's store fails to save, so the removal cannot keep the key for epoch 6.
  hub_->store.save_failure = "disk is full";
  const auto removal = request(*hub_, ClientRequest::RemoveDevice{members_[0]->id});
  const auto notices = events_of<SessionEvent::Notice>(removal);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, NoticeKind::LocalFailure);
  for (const auto& control : controls(removal))
    EXPECT_FALSE(std::holds_alternative<Control::Epoch>(control.body));
  EXPECT_FALSE(hub_->session.keys().contains(6));
  EXPECT_EQ(hub_->session.send_state().epoch, 5u);
  EXPECT_EQ(relay_.epoch(), 5u);
  // The relay's higher epoch makes no key either while saving fails.
  const auto upkeep = feed(*hub_, SessionInput::Text{account_of(hub_->id, 7)});
  for (const auto& control : controls(upkeep))
    EXPECT_FALSE(std::holds_alternative<Control::Epoch>(control.body));
  // With a working store, hearing 7 would have produced 8, as in the upkeep test. Here 5 stays the
  // newest.
  EXPECT_EQ(hub_->session.keys().rbegin()->first, 5u);
}

} // namespace
} // namespace tessalytack::sync::testing
