// Pairing: the pending device's offer, accept, reveal and key, the hub's slot and the person's
// decision, the attempt list, and what timers, presence and a new hub do to a pairing.
#include "sync/session/session.hpp"

#include "base/diag.hpp"

#include <algorithm>

namespace tessalytack::sync {

namespace {

// These spans are measured against now_. The pairing window covers a whole effort, retries
// included, from its first attempt. Both slot limits count from the moment the hub accepted, so
// time spent waiting for the reveal comes off the time left for the decision.
constexpr std::uint64_t kPairingWindow = 300'000;
constexpr std::uint64_t kAttemptAge = 300'000;
constexpr std::size_t kMostAttempts = 3;
constexpr std::uint64_t kBusyRetry = 30'000;
constexpr std::uint64_t kSlotReveal = 120'000;
constexpr std::uint64_t kSlotDecision = 300'000;

using Update = SessionEvent::PairingUpdate;

Update update_of(Update::Kind kind, const Uuid& peer, std::string name = {}) {
  Update update;
  update.kind = kind;
  update.peer = peer;
  update.peer_name = std::move(name);
  return update;
}

} // namespace

void SyncSession::pairing_failed(PairFailure reason, const Uuid& peer_id, bool hub_update) {
  Update update;
  update.kind = Update::Kind::Failed;
  update.peer = peer_id;
  update.reason = reason;
  update.hub_update = hub_update;
  pairing_event(std::move(update));
}

void SyncSession::prune_attempts() {
  // An entry exactly kAttemptAge old is already dropped: one made at 1,000 goes at 301,000.
  std::erase_if(pair_attempts_, [&](const PairAttempt& attempt) { return attempt.at + kAttemptAge <= now_; });
}

// Both roles share one list, so offers sent and offers answered count together: with three recent
// entries a fourth is refused. A refusal adds no entry and so does not lengthen the wait.
bool SyncSession::record_attempt(PairingRole role, const Uuid& device) {
  prune_attempts();
  if (pair_attempts_.size() >= kMostAttempts)
    return false;
  pair_attempts_.push_back(PairAttempt{now_, role, device});
  return true;
}

// Ends the asking side's pairing and decides whether its attempt still counts. TakeBack returns
// the attempt only while the ephemeral key is held, that is, before the hub's accept was used;
// TakeBackAlways returns it at any stage. No event is raised here, so callers report the outcome
// themselves.
void SyncSession::drop_pairing(DropAttempt attempt_entry) {
  if (!pairing_)
    return;
  const bool take_back =
      attempt_entry == DropAttempt::TakeBackAlways || (attempt_entry == DropAttempt::TakeBack && pairing_->ephemeral);
  if (take_back) {
    // start_pairing puts the same now_ into the attempt and into sent, so the time identifies the
    // entry.
    const auto sent = pairing_->sent;
    const auto found = std::ranges::find_if(pair_attempts_, [&](const PairAttempt& attempt) {
      return attempt.role == PairingRole::Asking && attempt.at == sent;
    });
    if (found != pair_attempts_.end())
      pair_attempts_.erase(found);
  }
  pairing_.reset();
}

// ---- asking side ----

void SyncSession::start_pairing() {
  // The checks that cost nothing come first and record_attempt comes last, so a start stopped
  // earlier does not count towards the limit.
  if (link_ != LinkState::Welcomed || own_status_ != DeviceStatus::pending) {
    notice(NoticeKind::Refusal, std::string(refusal::kOnlyPendingPairs));
    return;
  }
  if (started_over_elsewhere_) {
    notice(NoticeKind::Refusal, std::string(refusal::kStartedOverJoinFirst));
    return;
  }
  if (!hub_ || !devices_.contains(*hub_))
    return;
  const Uuid hub = *hub_;
  // Asking again during a running pairing only repeats the event; a second offer would need a new
  // ephemeral key and another attempt.
  if (pairing_ && pairing_->hub == hub) {
    pairing_event(update_of(Update::Kind::Asking, hub, pairing_->hub_name));
    return;
  }
  // Requests during a busy wait are ignored without an event; pairing_tick makes the next try.
  if (retry_not_before_ && now_ < *retry_not_before_)
    return;
  if (!online_.contains(hub)) {
    pairing_failed(PairFailure::Unavailable, hub);
    return;
  }
  retry_not_before_.reset();
  // A retry takes over the start of the effort, so busy answers cannot stretch the window: an
  // effort begun at 1,000 and retried at 31,000 is still measured from 1,000.
  const std::uint64_t effort = window_start_.value_or(now_);
  if (limit_reached(now_, effort, kPairingWindow)) {
    window_start_.reset();
    pairing_failed(PairFailure::Timeout, hub);
    return;
  }
  if (!record_attempt(PairingRole::Asking, hub)) {
    pairing_failed(PairFailure::TooManyAttempts, hub);
    return;
  }
  auto ephemeral = new_ephemeral();
  const crypto::HandshakeParty own{config_.device.bytes, config_.signing_key.public_key(), ephemeral.public_key()};
  // The offer carries only a commitment to the ephemeral key; the key itself follows in the
  // reveal, after the hub has shown its own. As the hub checks the two against each other, this
  // side cannot choose its key to suit the hub's.
  const auto commitment = crypto::pair_commitment(own, hub.bytes);
  const auto signature = crypto::sign_statement(
      config_.signing_key, crypto::pair_offer_statement(own.device, hub.bytes, commitment, own.signing));
  send_pair_message(hub, PairMessage{PairMessage::PairOffer{config_.device, commitment, own.signing, signature}});
  const auto& listed = devices_.at(hub);
  // The stage is told by two fields: ephemeral is set while the offer awaits its answer, and
  // pair_key is set once the accept has been used. The handlers test these to turn away messages
  // that come twice or too early.
  pairing_.emplace();
  pairing_->hub = hub;
  pairing_->hub_name = listed.name;
  pairing_->hub_key = listed.key;
  pairing_->own = own;
  pairing_->commitment = commitment;
  pairing_->ephemeral.emplace(std::move(ephemeral));
  pairing_->first_attempt = effort;
  pairing_->sent = now_;
  pairing_event(update_of(Update::Kind::Asking, hub, listed.name));
}

void SyncSession::on_pair_accept(const Uuid& sender, const crypto::BodyHeader& header,
                                 const PairMessage::PairAccept& accept) {
  if (!pairing_ || pairing_->hub != sender || !pairing_->ephemeral) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  const crypto::HandshakeParty hub{sender.bytes, pairing_->hub_key, accept.eph};
  // The hub signs over this device's id, signing key and commitment, so an accept made for a
  // different offer does not verify.
  const auto statement =
      crypto::pair_accept_statement(pairing_->own.device, pairing_->own.signing, pairing_->commitment, hub);
  if (!crypto::verify_statement(pairing_->hub_key, statement, accept.sig)) {
    drop_pairing(DropAttempt::Keep);
    refuse_pair_message(sender);
    pairing_failed(PairFailure::BadSignature, sender);
    return;
  }
  // The pairing handlers ask the guard only once a message has passed its own checks, and before
  // acting on it.
  if (!guard_passes(sender, header))
    return;
  window_start_.reset();
  send_pair_message(sender, PairMessage{PairMessage::PairReveal{pairing_->own.ephemeral}});
  // Both sides list the pending device first and the hub second. With the order swapped on one
  // side, the transcripts would differ, and the keys and codes derived from them would no longer
  // match.
  const auto transcript = crypto::handshake_transcript(crypto::ExchangeKind::Pairing, pairing_->own, hub);
  auto shared = crypto::x25519_shared_secret(std::move(*pairing_->ephemeral), accept.eph);
  // Moving the key out leaves the optional engaged, so it must be emptied by hand; otherwise a
  // second accept would still look expected.
  pairing_->ephemeral.reset();
  if (!shared) {
    drop_pairing(DropAttempt::Keep);
    pairing_failed(PairFailure::BadSignature, sender);
    return;
  }
  pairing_->pair_key.emplace(crypto::handshake_key(crypto::ExchangeKind::Pairing, *shared, transcript));
  auto update = update_of(Update::Kind::CodeReady, sender, pairing_->hub_name);
  update.role = PairingRole::Asking;
  update.code = crypto::pairing_code_text(crypto::pairing_code(*shared, transcript));
  pairing_event(std::move(update));
}

void SyncSession::on_pair_key(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::PairKey& key) {
  if (!pairing_ || pairing_->hub != sender || !pairing_->pair_key) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  // Opening takes the epoch and this device's id, the same values approve_device sealed with.
  auto library_key = crypto::open_library_key(*pairing_->pair_key, key.epoch, config_.device.bytes, key.sealed);
  if (!library_key) {
    // The pairing stays: it ends by its window.
    reject(sender, RejectedFrameKind::NotOpened);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  // Taken out before the library is rewritten, so the session no longer counts as pairing when the
  // events below go out; the hub's key is still needed from it.
  const PendingPairing done = std::move(*pairing_);
  pairing_.reset();
  // The hub's key as the relay listed it at the offer is the one its rosters are checked against.
  Roster roster{sender, {}};
  roster_put(roster, RosterEntry{sender, done.hub_key});
  roster_put(roster, RosterEntry{config_.device, config_.signing_key.public_key()});
  library_.roster = std::move(roster);
  library_.hub = sender;
  // Keys held so far are discarded, which leaves the received epoch as the only one when
  // choose_send_key runs.
  keys_.clear();
  keys_[key.epoch] = KeyEntry{*library_key, std::nullopt};
  save_library();
  choose_send_key(true);
  pair_attempts_.clear();
  pairing_event(update_of(Update::Kind::Paired, sender));
  greet_peers();
}

// ---- hub side ----

void SyncSession::on_pair_offer(const Uuid& sender, const crypto::BodyHeader& header,
                                const PairMessage::PairOffer& offer) {
  const auto listed = devices_.find(sender);
  // The offered key must be the one listed for a pending device, and the signature covers this
  // hub's id, so an offer addressed to another hub fails.
  const bool acceptable =
      listed != devices_.end() && listed->second.status == DeviceStatus::pending && listed->second.key == offer.key &&
      offer.device == sender &&
      crypto::verify_statement(
          offer.key, crypto::pair_offer_statement(offer.device.bytes, config_.device.bytes, offer.commit, offer.key),
          offer.sig);
  if (!acceptable) {
    refuse_pair_message(sender);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  auto busy = [&] { send_pair_message(sender, PairMessage{PairMessage::Error{WireErrorCode::busy}}); };
  if (!is_hub()) {
    busy();
    return;
  }
  // Another device keeps the slot while its code is out or its reveal time is still running. Once
  // that time is over without a key, a newcomer may take the slot. The same device may replace its
  // own offer at any time.
  if (slot_ && slot_->device != sender && (slot_->pair_key || !limit_reached(now_, slot_->started, kSlotReveal))) {
    busy();
    return;
  }
  // Without an epoch there would be no library key to seal on approval. Busy makes the asking side
  // try again after kBusyRetry.
  if (!send_.epoch) {
    busy();
    return;
  }
  // Checked after the busy cases, so those use up no attempt. Over the limit the device still
  // hears only busy, and the person is told at most once per kAttemptAge.
  if (!record_attempt(PairingRole::Hub, sender)) {
    if (now_ >= next_refusal_report_) {
      next_refusal_report_ = now_ + kAttemptAge;
      pairing_failed(PairFailure::BadSignature, sender);
    }
    busy();
    return;
  }
  if (slot_) {
    if (slot_->device == sender) {
      // A code already shown is void after a new offer, so it is withdrawn; without one, the
      // abandoned handshake is reported as failed.
      if (slot_->pair_key)
        pairing_event(update_of(Update::Kind::Withdrawn, sender));
      else
        pairing_failed(PairFailure::BadSignature, sender);
      slot_.reset();
    } else {
      close_slot();
    }
  }
  auto ephemeral = new_ephemeral();
  const crypto::HandshakeParty hub{config_.device.bytes, config_.signing_key.public_key(), ephemeral.public_key()};
  const auto signature = crypto::sign_statement(
      config_.signing_key, crypto::pair_accept_statement(sender.bytes, offer.key, offer.commit, hub));
  send_pair_message(sender, PairMessage{PairMessage::PairAccept{hub.ephemeral, signature}});
  slot_.emplace();
  slot_->device = sender;
  slot_->device_key = offer.key;
  slot_->commitment = offer.commit;
  // The public half is kept apart because the private key is used up in on_pair_reveal, where the
  // transcript still needs the public one.
  slot_->ephemeral_public = hub.ephemeral;
  slot_->ephemeral.emplace(std::move(ephemeral));
  slot_->started = now_;
}

void SyncSession::close_slot() {
  if (!slot_)
    return;
  const Uuid device = slot_->device;
  // The answer steers the asking side: expired makes it offer again while its window lasts,
  // bad_signature ends its effort.
  const auto code =
      slot_->state == PairingSlot::State::AwaitingReveal ? WireErrorCode::expired : WireErrorCode::bad_signature;
  slot_.reset();
  send_pair_message(device, PairMessage{PairMessage::Error{code}});
}

void SyncSession::on_pair_reveal(const Uuid& sender, const crypto::BodyHeader& header,
                                 const PairMessage::PairReveal& reveal) {
  if (!slot_ || slot_->device != sender || !slot_->ephemeral) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  const crypto::HandshakeParty pending{sender.bytes, slot_->device_key, reveal.eph};
  if (crypto::pair_commitment(pending, config_.device.bytes) != slot_->commitment) {
    // The device learns of it only when the slot closes, so a guess at its key learns nothing.
    reject(sender, RejectedFrameKind::Refused);
    // Only the first wrong reveal is reported; later ones find the state already Failed. The slot
    // stays taken meanwhile.
    const bool was_waiting = slot_->state == PairingSlot::State::AwaitingReveal;
    slot_->state = PairingSlot::State::Failed;
    if (was_waiting)
      pairing_failed(PairFailure::BadSignature, sender);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  const crypto::HandshakeParty hub{config_.device.bytes, config_.signing_key.public_key(), slot_->ephemeral_public};
  const auto transcript = crypto::handshake_transcript(crypto::ExchangeKind::Pairing, pending, hub);
  auto shared = crypto::x25519_shared_secret(std::move(*slot_->ephemeral), reveal.eph);
  slot_->ephemeral.reset();
  if (!shared) {
    slot_.reset();
    send_pair_message(sender, PairMessage{PairMessage::Error{WireErrorCode::bad_signature}});
    pairing_failed(PairFailure::BadSignature, sender);
    return;
  }
  slot_->pair_key.emplace(crypto::handshake_key(crypto::ExchangeKind::Pairing, *shared, transcript));
  auto update = update_of(Update::Kind::CodeReady, sender, name_of(sender));
  update.role = PairingRole::Hub;
  update.code = crypto::pairing_code_text(crypto::pairing_code(*shared, transcript));
  pairing_event(std::move(update));
}

void SyncSession::approve_device(const Uuid& device) {
  if (!slot_ || slot_->device != device || !slot_->pair_key) {
    notice(NoticeKind::Refusal, std::string(refusal::kNoPairing));
    return;
  }
  // Taken out before anything is sent, so a second approval finds no slot and is refused.
  PairingSlot slot = std::move(*slot_);
  slot_.reset();
  if (!send_.epoch)
    return;
  const std::uint32_t epoch = *send_.epoch;
  auto sealed = crypto::seal_library_key(*slot.pair_key, epoch, device.bytes, send_.key);
  if (!sealed)
    return;
  send_pair_message(device, PairMessage{PairMessage::PairKey{epoch, *sealed}});
  send_control(Control{Control::Approve{device}});
  // The roster gets the key that was checked with the offer, not whatever the device list holds by
  // now.
  if (library_.roster)
    roster_put(*library_.roster, RosterEntry{device, slot.device_key});
  save_library();
  paired_awaiting_active_ = device;
  // A completed pairing frees this device's hub-side attempts; entries for other devices and for
  // the asking role remain.
  std::erase_if(pair_attempts_, [&](const PairAttempt& attempt) {
    return attempt.role == PairingRole::Hub && attempt.device == device;
  });
  pairing_event(update_of(Update::Kind::Paired, device));
}

void SyncSession::reject_device(const Uuid& device) {
  // Works at any stage of the slot, even before a code has been shown.
  if (!slot_ || slot_->device != device)
    return;
  slot_.reset();
  send_pair_message(device, PairMessage{PairMessage::Error{WireErrorCode::rejected}});
  send_control(Control{Control::Revoke{device}});
  pairing_failed(PairFailure::Rejected, device);
}

// ---- both sides ----

void SyncSession::on_pair_error(const Uuid& sender, WireErrorCode code) {
  if (!pairing_ || pairing_->hub != sender) {
    // With no pairing open to this sender, these three codes have no use; the remaining ones may
    // concern a rekey and are passed on.
    if (code == WireErrorCode::expired || code == WireErrorCode::busy || code == WireErrorCode::outdated) {
      reject(sender, RejectedFrameKind::Unexpected);
      return;
    }
    on_rekey_error(sender, code);
    return;
  }
  // Pair errors carry no signature: the relay can make one up. All it gains is to stop this
  // pairing, so say so, and give back the attempt so a made-up error cannot use up the limit.
  diag("sync: the pairing with {} ended by its unsigned error \"{}\" (the relay could have sent it: it can only "
       "stop a pairing)",
       sender.text(), wire_error_code_text(code));
  // Copied out because drop_pairing destroys the pairing that holds it.
  const std::uint64_t first = pairing_->first_attempt;
  drop_pairing(DropAttempt::TakeBackAlways);
  switch (code) {
  case WireErrorCode::busy:
    retry_not_before_ = now_ + kBusyRetry;
    window_start_ = first;
    pairing_failed(PairFailure::Busy, sender);
    return;
  case WireErrorCode::expired:
    if (now_ < first + kPairingWindow) {
      // Must be set before start_pairing, which reads it; otherwise each expired answer would open
      // a fresh window.
      window_start_ = first;
      start_pairing();
    } else {
      pairing_failed(PairFailure::Timeout, sender);
    }
    return;
  default:
    break;
  }
  // The remaining codes end the effort, so the next start gets a full window.
  window_start_.reset();
  switch (code) {
  case WireErrorCode::update_needed:
    pairing_failed(PairFailure::UpdateNeeded, sender, true);
    break;
  case WireErrorCode::outdated:
    pairing_failed(PairFailure::UpdateNeeded, sender, false);
    break;
  case WireErrorCode::bad_signature:
    pairing_failed(PairFailure::BadSignature, sender);
    break;
  default:
    pairing_failed(PairFailure::Rejected, sender);
    break;
  }
}

void SyncSession::pairing_tick() {
  if (pairing_ && limit_reached(now_, pairing_->first_attempt, kPairingWindow)) {
    const Uuid hub = pairing_->hub;
    // Reset directly, without drop_pairing, so an attempt that ran out of time still counts
    // towards the limit.
    pairing_.reset();
    retry_not_before_.reset();
    window_start_.reset();
    pairing_failed(PairFailure::Timeout, hub);
  }
  if (retry_not_before_ && now_ >= *retry_not_before_) {
    retry_not_before_.reset();
    // Things may have changed during the wait. If a retry is no longer possible the effort is
    // forgotten, and a later start begins its own window.
    if (!pairing_ && link_ == LinkState::Welcomed && own_status_ == DeviceStatus::pending && hub_ &&
        online_.contains(*hub_))
      start_pairing();
    else
      window_start_.reset();
  }
  if (slot_) {
    // Before a code exists the device is told through close_slot; after that the slot ends with a
    // local timeout event and no message.
    if (!slot_->pair_key && limit_reached(now_, slot_->started, kSlotReveal)) {
      close_slot();
    } else if (slot_->pair_key && limit_reached(now_, slot_->started, kSlotDecision)) {
      const Uuid device = slot_->device;
      slot_.reset();
      pairing_failed(PairFailure::Timeout, device);
    }
  }
}

void SyncSession::pairing_device_offline(const Uuid& device) {
  if (slot_ && slot_->device == device) {
    // The person hears of it only if a code was on show; an earlier handshake vanishes without an
    // event.
    const bool shown = slot_->pair_key.has_value();
    slot_.reset();
    if (shown)
      pairing_failed(PairFailure::Unavailable, device);
  }
  if (hub_ && *hub_ == device) {
    retry_not_before_.reset();
    window_start_.reset();
  }
  if (pairing_ && pairing_->hub == device) {
    drop_pairing(DropAttempt::Keep);
    pairing_failed(PairFailure::Unavailable, device);
  }
}

void SyncSession::pairing_device_online(const Uuid& device) {
  // Once the ephemeral key is used up the hub has answered, so its return needs no new offer.
  if (!pairing_ || pairing_->hub != device || !pairing_->ephemeral)
    return;
  // The hub came back before it answered: the offer may never have reached it.
  const std::uint64_t first = pairing_->first_attempt;
  drop_pairing(DropAttempt::TakeBack);
  if (now_ < first + kPairingWindow) {
    window_start_ = first;
    start_pairing();
  } else {
    pairing_failed(PairFailure::Timeout, device);
  }
}

void SyncSession::pairing_new_hub(const Uuid& hub) {
  // Waits and windows belonged to the previous effort. Clearing them before start_pairing gives
  // the new hub a full window.
  retry_not_before_.reset();
  window_start_.reset();
  if (!pairing_ || pairing_->hub == hub)
    return;
  drop_pairing(DropAttempt::TakeBack);
  if (online_.contains(hub))
    start_pairing();
  else
    pairing_failed(PairFailure::Unavailable, hub);
}

void SyncSession::pairing_reset() {
  // Only the asking side raises an event here; a slot or rekey in progress is dropped silently.
  if (pairing_) {
    const Uuid hub = pairing_->hub;
    drop_pairing(DropAttempt::TakeBack);
    pairing_failed(PairFailure::Disconnected, hub);
  }
  retry_not_before_.reset();
  window_start_.reset();
  slot_.reset();
  rekey_.reset();
}

void SyncSession::pairing_undeliverable(const Uuid& to) {
  // An all-zero id names no device and is taken to mean whichever hub is being asked.
  const bool nil = to == Uuid{};
  if ((hub_ && *hub_ == to) || (nil && hub_)) {
    retry_not_before_.reset();
    window_start_.reset();
  }
  if (pairing_ && (nil || pairing_->hub == to)) {
    const Uuid hub = pairing_->hub;
    drop_pairing(DropAttempt::TakeBack);
    pairing_failed(PairFailure::Unavailable, hub);
  }
}

void SyncSession::pairing_peer_unreadable(const Uuid& peer_id) {
  if (!pairing_ || pairing_->hub != peer_id)
    return;
  drop_pairing(DropAttempt::TakeBack);
  pairing_failed(PairFailure::UpdateNeeded, peer_id, false);
}

} // namespace tessalytack::sync
