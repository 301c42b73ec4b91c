// Pairing a pending device through the hub on a fake clock: the code on both sides, the hub's
// slot and the person's decision, the attempt limits, the timers, and what presence and dropped
// connections do to a pairing.
#include "pair_fixture.hpp"

#include "support/captured_diag.hpp"

namespace tessalytack::sync::testing {
namespace {

// Takes a hub and a pending device through pairing on the fake clock now_ and checks the events
// that each step gives. Messages go one of two ways: request acts on one session and routes its
// frames to the relay, from where deliver empties a single device's inbox; inject feeds a handmade
// pair frame straight into a session, past the relay. As deliver serves one device, the order of
// calls decides what each side has seen, and to_codes depends on this. Tests of a time limit often
// check the last millisecond before it and then the limit itself.
class Pairing : public PairTest {
protected:
  // The hub and one pending device, both signed in.
  void SetUp() override {
    hub_ = &make_hub();
    asking_ = &add(2, DeviceStatus::pending);
    open(*hub_);
    open(*asking_);
    settle();
    // A fatal assertion inside settle leaves only settle, so the link is checked here as well. A
    // failure at this point keeps the test body from running.
    ASSERT_EQ(asking_->session.link(), LinkState::Welcomed);
  }

  // Runs the exchange up to the codes on both sides; answers the hub's and the asking side's.
  std::pair<Update, Update> to_codes() {
    (void)request(*asking_, ClientRequest::PairNow{});
    // The exchange takes three legs after the request: the hub reads the offer and accepts, the
    // device reads the accept, shows its code and reveals its key, and the hub reads the reveal
    // and shows its own code. Swapping these calls would leave an inbox empty when its turn comes.
    auto on_hub = deliver(*hub_);
    auto on_asking = deliver(*asking_);
    const auto more = deliver(*hub_);
    on_hub.insert(on_hub.end(), more.begin(), more.end());
    const auto hub_updates = updates(on_hub);
    const auto asking_updates = updates(on_asking);
    EXPECT_FALSE(hub_updates.empty());
    EXPECT_FALSE(asking_updates.empty());
    // The EXPECTs above do not stop the function, and ASSERT cannot be used where a value is
    // returned. back() on an empty vector is undefined, so a failed exchange answers default
    // updates instead.
    if (hub_updates.empty() || asking_updates.empty())
      return {};
    return {hub_updates.back(), asking_updates.back()};
  }

  // Some tests add a third device while these pointers are in use, so the network has to keep its
  // nodes where they are.
  Node* hub_ = nullptr;
  Node* asking_ = nullptr;
};

TEST_F(Pairing, BothSidesShowTheSameCodeAndApprovalHandsTheKey) {
  const auto [on_hub, on_asking] = to_codes();
  ASSERT_EQ(on_hub.kind, Update::Kind::CodeReady);
  ASSERT_EQ(on_asking.kind, Update::Kind::CodeReady);
  EXPECT_EQ(on_hub.code, on_asking.code);
  EXPECT_EQ(on_hub.code.size(), 6u);
  EXPECT_EQ(on_hub.role, PairingRole::Hub);
  EXPECT_EQ(on_asking.role, PairingRole::Asking);
  EXPECT_EQ(on_hub.peer, asking_->id);
  EXPECT_EQ(on_hub.peer_name, "Device 2");
  EXPECT_EQ(on_asking.peer, hub_->id);

  // Approval works on two fronts: a control text asks the relay to make the device active, and the
  // library key goes to the device itself. The hub reports Paired at once, the device only when it
  // has read its delivery.
  const auto approved = request(*hub_, ClientRequest::ApproveDevice{asking_->id});
  EXPECT_EQ(update_kinds(approved), (std::vector{Update::Kind::Paired}));
  const auto sent = controls(approved);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(std::get<Control::Approve>(sent[0].body).device, asking_->id);
  const auto keyed = deliver(*asking_);
  EXPECT_EQ(update_kinds(keyed), (std::vector{Update::Kind::Paired}));
  settle();

  EXPECT_EQ(asking_->session.keys().at(0).key, crypto::Key32{7});
  EXPECT_EQ(relay_.devices().at(asking_->id).status, DeviceStatus::active);
  // Each side's roster names both, with the hub's key as the relay listed it.
  for (Node* node : {hub_, asking_}) {
    const auto& roster = node->session.library().roster;
    ASSERT_TRUE(roster) << node->id.text();
    // Asserted, because the lines below index both entries.
    ASSERT_EQ(roster->devices.size(), 2u);
    EXPECT_EQ(roster->hub, hub_->id);
    EXPECT_EQ(roster->devices[0].key, key_of(1).public_key());
    EXPECT_EQ(roster->devices[1].key, key_of(2).public_key());
  }
  // The key must also have reached the store; the check further up sees only what the session
  // holds.
  EXPECT_EQ(asking_->store.key, (EpochKey{crypto::Key32{7}, 0}));
}

// A second offer would do harm on the hub, where it replaces the slot of the same device and
// counts towards the three allowed. So pressing again repeats the Asking update and sends no
// frame.
TEST_F(Pairing, PairNowTwiceWhileTheOfferIsOutAsksAgainWithoutASecondOffer) {
  const auto first = request(*asking_, ClientRequest::PairNow{});
  EXPECT_EQ(update_kinds(first), (std::vector{Update::Kind::Asking}));
  EXPECT_EQ(pair_messages_of<PairMessage::PairOffer>(first).size(), 1u);
  const auto second = request(*asking_, ClientRequest::PairNow{});
  EXPECT_EQ(update_kinds(second), (std::vector{Update::Kind::Asking}));
  EXPECT_TRUE(sent_frames(second).empty());
}

TEST_F(Pairing, ThreeOffersInFiveMinutesAreTheMost) {
  const std::uint64_t first = now_;
  // The offers go out at 0, 1000 and 2000 ms, and the fourth try at 3000 is refused. The presence
  // texts are fed to the device by hand, so the hub itself stays connected throughout.
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(update_kinds(request(*asking_, ClientRequest::PairNow{})), (std::vector{Update::Kind::Asking}));
    // The hub goes and comes back before it answered: the pairing ends, its attempt counts.
    EXPECT_EQ(update_kinds(feed(*asking_, SessionInput::Text{presence_text(hub_->id, false)})),
              (std::vector{Update::Kind::Failed}));
    (void)feed(*asking_, SessionInput::Text{presence_text(hub_->id, true)});
    now_ += 1000;
  }
  const auto fourth = updates(request(*asking_, ClientRequest::PairNow{}));
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0].reason, PairFailure::TooManyAttempts);
  // Set from first and not added to now_: asking works again exactly 300,000 ms after the first
  // offer, not after the last one or the refusal.
  now_ = first + 300'000;
  EXPECT_EQ(update_kinds(request(*asking_, ClientRequest::PairNow{})), (std::vector{Update::Kind::Asking}));
}

TEST_F(Pairing, InjectedErrorsDoNotUseUpTheAttempts) {
  // Pair errors carry no signature; whoever sends them can end a pairing, but not the next ones.
  tessalytack::testing::CapturedDiag diag;
  // Five rounds go past the limit of three, and the test does not move the clock between them, so
  // no window can have run out. They pass only if an attempt ended by an error is not counted.
  for (int attempt = 0; attempt < 5; ++attempt) {
    EXPECT_EQ(update_kinds(request(*asking_, ClientRequest::PairNow{})), (std::vector{Update::Kind::Asking}));
    const auto ended = updates(inject(*asking_, hub_->id, PairMessage{PairMessage::Error{WireErrorCode::rejected}}));
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, PairFailure::Rejected);
  }
  const auto lines = diag.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("the relay could have sent it"), std::string::npos) << lines[0];
}

TEST_F(Pairing, TheHubAnswersAFourthOfferBusyAndReportsItOncePerWindow) {
  relay_.inbox(asking_->id).clear();
  const auto offer = offer_of(2, hub_->id, crypto::PublicKey{1});
  std::vector<Update::Kind> reported;
  std::vector<WireErrorCode> answers;
  // The same offer is repeated, but inject gives every frame its own sequence number, so the hub
  // does not see the same frame twice.
  for (int n = 0; n < 5; ++n) {
    const auto events = inject(*hub_, asking_->id, offer);
    for (const auto& update : updates(events))
      if (update.kind == Update::Kind::Failed && update.reason == PairFailure::BadSignature)
        reported.push_back(update.kind);
    for (const auto code : pair_errors(events))
      answers.push_back(code);
    now_ += 1000;
  }
  // The second and third offers replace the slot of the same device (each reported once); the
  // fourth and fifth are refused busy, and only the fourth is reported.
  EXPECT_EQ(reported.size(), 3u);
  EXPECT_EQ(answers, (std::vector{WireErrorCode::busy, WireErrorCode::busy}));
  // The clock now stands 305 seconds after the first offer and 301 after the fifth, so none of
  // them lies within the five minutes any more.
  now_ += 300'000;
  const auto later = inject(*hub_, asking_->id, offer);
  EXPECT_EQ(pair_messages_of<PairMessage::PairAccept>(later).size(), 1u);
}

TEST_F(Pairing, AnOfferThatDoesNotMatchItsSenderNeverReachesTheSlot) {
  Node& other = add(3, DeviceStatus::pending);
  open(other);
  settle();
  // Both offers are sound in themselves, since offer_by signs with the very key it names. What
  // fails is the match with the sender: the first carries device 3's key under device 2's id, the
  // second names device 3 but arrives from device 2.
  struct Case {
    const char* what;
    PairMessage offer;
  };
  const Case cases[] = {
      {"the key of another device", offer_by(key_of(3), asking_->id, hub_->id, crypto::PublicKey{1})},
      {"another device's id", offer_by(key_of(2), other.id, hub_->id, crypto::PublicKey{1})},
  };
  for (const auto& c : cases) {
    const auto events = inject(*hub_, asking_->id, c.offer);
    EXPECT_EQ(pair_errors(events), (std::vector{WireErrorCode::bad_signature})) << c.what;
    EXPECT_EQ(events_of<SessionEvent::FrameRejected>(events),
              (std::vector{SessionEvent::FrameRejected{asking_->id, RejectedFrameKind::Refused}}))
        << c.what;
    EXPECT_FALSE(hub_->session.pairing_slot()) << c.what;
  }
}

TEST_F(Pairing, AnotherDeviceWaitsTwoMinutesForTheSlotOrForeverOnceTheCodeShows) {
  Node& other = add(3, DeviceStatus::pending);
  open(other);
  settle();
  const std::uint64_t start = now_;
  (void)inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{1}));
  // One millisecond short of two minutes the slot still belongs to the first device, although its
  // code never showed.
  now_ = start + 119'999;
  EXPECT_EQ(pair_errors(inject(*hub_, other.id, offer_of(3, hub_->id, crypto::PublicKey{2}))),
            (std::vector{WireErrorCode::busy}));
  now_ = start + 120'000;
  const auto taken = inject(*hub_, other.id, offer_of(3, hub_->id, crypto::PublicKey{2}));
  const auto sent = pair_messages(taken);
  // Two messages in a fixed order: the device that loses the slot is told it expired, then the new
  // one is accepted.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, asking_->id);
  EXPECT_EQ(std::get<PairMessage::Error>(sent[0].second.body).code, WireErrorCode::expired);
  EXPECT_EQ(sent[1].first, other.id);
  EXPECT_TRUE(std::holds_alternative<PairMessage::PairAccept>(sent[1].second.body));
  EXPECT_EQ(hub_->session.pairing_slot()->device, other.id);
}

TEST_F(Pairing, ASlotWhoseCodeShowsIsNotTakenOver) {
  Node& other = add(3, DeviceStatus::pending);
  open(other);
  settle();
  (void)to_codes();
  // 200 seconds is well past the two minutes after which a slot without a code can be taken, so
  // the refusal here comes from the code being shown.
  now_ += 200'000;
  EXPECT_EQ(pair_errors(inject(*hub_, other.id, offer_of(3, hub_->id, crypto::PublicKey{2}))),
            (std::vector{WireErrorCode::busy}));
  EXPECT_EQ(hub_->session.pairing_slot()->device, asking_->id);
}

TEST_F(Pairing, ASecondOfferOfTheSlotsDeviceWithdrawsTheCodeShown) {
  (void)to_codes();
  const auto events = inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{3}));
  // Once a code is on the screen, a new offer takes it back as Withdrawn; before that, the next
  // test expects Failed. In both cases the new offer is accepted in the same step.
  EXPECT_EQ(update_kinds(events), (std::vector{Update::Kind::Withdrawn}));
  EXPECT_EQ(pair_messages_of<PairMessage::PairAccept>(events).size(), 1u);
}

TEST_F(Pairing, ASecondOfferOfTheSlotsDeviceBeforeTheCodeFailsTheFirst) {
  (void)inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{1}));
  const auto events = inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{3}));
  const auto reported = updates(events);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].kind, Update::Kind::Failed);
  EXPECT_EQ(reported[0].reason, PairFailure::BadSignature);
  EXPECT_EQ(pair_messages_of<PairMessage::PairAccept>(events).size(), 1u);
}

TEST_F(Pairing, AWrongRevealFailsOnTheHubAtOnceAndReachesTheDeviceWhenTheSlotCloses) {
  const std::uint64_t start = now_;
  (void)inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{1}));
  // The offer committed to key 1 and the reveal shows key 4, so the commitment does not hold.
  const auto revealed = inject(*hub_, asking_->id, PairMessage{PairMessage::PairReveal{crypto::PublicKey{4}}});
  const auto reported = updates(revealed);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].reason, PairFailure::BadSignature);
  // The person at the hub learns of the failure now, but nothing is sent to the device. Its error
  // goes out when the slot closes, 120,000 ms after the offer, and the slot stays taken until
  // then.
  EXPECT_TRUE(sent_frames(revealed).empty());
  EXPECT_TRUE(sent_frames(tick_at(*hub_, start + 119'999)).empty());
  EXPECT_EQ(pair_errors(tick_at(*hub_, start + 120'000)), (std::vector{WireErrorCode::bad_signature}));
  EXPECT_FALSE(hub_->session.pairing_slot());
}

TEST_F(Pairing, ABusyHubIsAskedAgainThirtySecondsLaterWithinTheSameWindow) {
  Node& other = add(3, DeviceStatus::pending);
  open(other);
  settle();
  (void)inject(*hub_, other.id, offer_of(3, hub_->id, crypto::PublicKey{2}));
  const std::uint64_t first = now_;
  (void)request(*asking_, ClientRequest::PairNow{});
  (void)deliver(*hub_);
  const auto busy = updates(deliver(*asking_));
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].reason, PairFailure::Busy);
  // The retry comes from the clock alone: nothing at 29,999 ms, a new offer at 30,000 without
  // anyone pressing again.
  EXPECT_TRUE(sent_frames(tick_at(*asking_, first + 29'999)).empty());
  const auto retried = tick_at(*asking_, first + 30'000);
  EXPECT_EQ(pair_messages_of<PairMessage::PairOffer>(retried).size(), 1u);
  EXPECT_EQ(update_kinds(retried), (std::vector{Update::Kind::Asking}));
  // The window is the first offer's.
  relay_.inbox(hub_->id).clear();
  // The retried offer was thrown away, so no answer can come. The end falls 300,000 ms after the
  // first offer; counted from the retry it would be 330,000.
  const auto ended = updates(tick_at(*asking_, first + 300'000));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, PairFailure::Timeout);
}

TEST_F(Pairing, ApproveWantsTheCodeAndRejectOnlyTouchesTheSlotsDevice) {
  (void)inject(*hub_, asking_->id, offer_of(2, hub_->id, crypto::PublicKey{1}));
  // With an offer but no reveal the hub has no code to compare, so approval is refused with a
  // notice and the slot stays as it was.
  const auto early = request(*hub_, ClientRequest::ApproveDevice{asking_->id});
  ASSERT_EQ(events_of<SessionEvent::Notice>(early).size(), 1u);
  EXPECT_EQ(events_of<SessionEvent::Notice>(early)[0].detail, refusal::kNoPairing);
  EXPECT_TRUE(hub_->session.pairing_slot());
  EXPECT_TRUE(request(*hub_, ClientRequest::RejectDevice{device_id(3)}).empty());

  // One rejection has four effects: an error to the device, a revoke to the relay, a Failed update
  // on the hub and an empty slot.
  const auto rejected = request(*hub_, ClientRequest::RejectDevice{asking_->id});
  EXPECT_EQ(pair_errors(rejected), (std::vector{WireErrorCode::rejected}));
  ASSERT_EQ(controls(rejected).size(), 1u);
  EXPECT_EQ(std::get<Control::Revoke>(controls(rejected)[0].body).device, asking_->id);
  const auto reported = updates(rejected);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].reason, PairFailure::Rejected);
  EXPECT_FALSE(hub_->session.pairing_slot());
}

TEST_F(Pairing, AnApprovalAfterTheAskingWindowIsUnexpected) {
  const std::uint64_t first = now_;
  (void)to_codes();
  // Only the asking device gets the tick. The hub still shows its code and can approve, which is
  // how a key can arrive after the device has stopped waiting; it is then rejected as Unexpected
  // and not kept.
  const auto ended = updates(tick_at(*asking_, first + 300'000));
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, PairFailure::Timeout);
  (void)request(*hub_, ClientRequest::ApproveDevice{asking_->id});
  const auto late = deliver(*asking_);
  EXPECT_EQ(events_of<SessionEvent::FrameRejected>(late),
            (std::vector{SessionEvent::FrameRejected{hub_->id, RejectedFrameKind::Unexpected}}));
  EXPECT_TRUE(asking_->session.keys().empty());
}

TEST_F(Pairing, ADroppedConnectionWhileTheCodeShowsEndsBothSides) {
  (void)to_codes();
  // Calls step and not feed, because feed would route the events to the relay over a connection
  // that has just closed. The relay's disconnect then leaves the hub its news, which it reads on
  // the next deliver.
  const auto dropped = asking_->step(SessionInput::Closed{}, now_);
  relay_.disconnect(asking_->id);
  const auto reported = updates(dropped);
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].reason, PairFailure::Disconnected);
  (void)deliver(*hub_);
  EXPECT_FALSE(hub_->session.pairing_slot());
}

TEST_F(Pairing, AnApprovedDeviceIsRenamedForEveryone) {
  (void)to_codes();
  (void)request(*hub_, ClientRequest::ApproveDevice{asking_->id});
  settle();
  // Forgets the directories seen during pairing, so that the last one found below comes from the
  // rename.
  hub_->seen.clear();
  (void)request(*hub_, ClientRequest::SetDeviceName{asking_->id, "Laptop"});
  settle();
  EXPECT_EQ(relay_.devices().at(asking_->id).name, "Laptop");
  const auto directories = events_of<SessionEvent::Directory>(hub_->seen);
  ASSERT_FALSE(directories.empty());
  const auto& listed = directories.back().devices;
  EXPECT_TRUE(std::ranges::any_of(
      listed, [&](const DeviceInfo& info) { return info.id == asking_->id && info.name == "Laptop"; }));
}

TEST_F(Pairing, OnlyAPendingDevicePairs) {
  // The hub is already a member, so its request ends in a notice with the reason and starts no
  // pairing.
  const auto on_hub = events_of<SessionEvent::Notice>(request(*hub_, ClientRequest::PairNow{}));
  ASSERT_EQ(on_hub.size(), 1u);
  EXPECT_EQ(on_hub[0].detail, refusal::kOnlyPendingPairs);
}

} // namespace
} // namespace tessalytack::sync::testing
