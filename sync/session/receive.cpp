// The receiving side: frame checks, the key by epoch, opening, the replay guard, and what each
// received message does.
#include "sync/session/session.hpp"

#include <algorithm>

namespace tessalytack::sync {

namespace {

constexpr std::size_t kMaxFrameLen = kReceivedHeaderLen + kMaxFrameBodyLen;

// Keeps the highest counter seen for a replica. A replica not yet in the vector is inserted at
// zero by the index operator, so its first clock sets the value; after 7, a late 5 leaves 7 in
// place.
void note_clock(VersionVector& vector, const Clock& clock) {
  auto& mine = vector[clock.replica];
  mine = std::max(mine, clock.counter);
}

// Decides whether an applied batch is worth a ChangesApplied event. Groups the store skipped play
// no part here; on_changes counts those separately.
bool shows_changes(const ApplyOutcome& report) {
  return !report.bookmark_ids.empty() || report.others_changed || report.feeds_changed ||
         !report.removed_feed_uids.empty();
}

// These decode errors mean the sender speaks something this build does not know, not that the
// frame is damaged. on_decode_failure therefore puts the peer on hold instead of reporting a
// malformed frame.
bool newer_protocol(FrameError::Kind kind) {
  using K = FrameError::Kind;
  return kind == K::UnknownVersion || kind == K::UnknownKind || kind == K::UnknownMessage || kind == K::UnknownField;
}

} // namespace

void SyncSession::reject(const Uuid& peer_id, RejectedFrameKind reason) {
  emit(SessionEvent::FrameRejected{peer_id, reason});
}

// Accepts a sequence number only if it is above the last one accepted on the same stream. With 5
// stored, 5 and 4 are refused and 9 is accepted; a 7 arriving after that is refused, so gaps are
// allowed but reordering is not. A stream without an entry may start at any number. The call
// records what it accepts, so it must run once per frame, and after the frame has been
// authenticated where that is possible: otherwise a bogus high number would shut out the real
// sender's later frames.
bool SyncSession::guard_accepts(const Uuid& sender, const crypto::StreamId& stream, std::uint64_t sequence) {
  auto& entries = replay_guard_[sender];
  // A running count used as a time stamp for entries; the entry with the smallest stamp is the
  // least recently used one and is evicted first.
  ++guard_uses_;
  for (auto& entry : entries) {
    if (entry.stream != stream)
      continue;
    if (entry.sequence >= sequence)
      return false;
    entry.sequence = sequence;
    entry.used = guard_uses_;
    return true;
  }
  // A sender keeps only its few most recent streams: the oldest makes room.
  if (entries.size() >= kGuardStreamsPerSender)
    entries.erase(std::ranges::min_element(entries, {}, &GuardEntry::used));
  entries.push_back(GuardEntry{stream, sequence, guard_uses_});
  return true;
}

bool SyncSession::guard_passes(const Uuid& sender, const crypto::BodyHeader& header) {
  if (guard_accepts(sender, header.stream, header.sequence))
    return true;
  reject(sender, RejectedFrameKind::Replayed);
  return false;
}

void SyncSession::refuse_pair_message(const Uuid& sender) {
  reject(sender, RejectedFrameKind::Refused);
  send_pair_message(sender, PairMessage{PairMessage::Error{WireErrorCode::bad_signature}});
}

bool SyncSession::sender_is_member(const Uuid& sender) const {
  // Holding the library key is not enough: a removed device keeps its old key until every
  // device has rekeyed. Only a device the relay lists active and the roster names may speak.
  if (!active_in_devices(sender))
    return false;
  // Without a roster there is nothing to check names against, so the relay's device list alone
  // decides.
  if (!library_.roster)
    return true;
  return std::ranges::any_of(library_.roster->devices, [&](const RosterEntry& entry) { return entry.id == sender; });
}

// Entry point for binary frames from the relay. Byte 0 is the frame type, bytes 1 to 16 the
// sender, bytes 17 to 24 the relay's time, and the body starts at kReceivedHeaderLen. The body's
// kind then selects the pairing path or the sealed path.
void SyncSession::on_binary(ByteView frame) {
  if (frame.size() < kReceivedHeaderLen || frame.size() > kMaxFrameLen || frame[0] != kRelayFrameType) {
    // The sender has not been read yet at this point, so the rejection carries an empty id.
    reject(Uuid{}, RejectedFrameKind::Malformed);
    return;
  }
  Uuid sender;
  std::copy_n(frame.begin() + 1, 16, sender.bytes.begin());
  std::uint64_t relay_time = 0;
  // The time is big-endian: each step shifts the value up by one byte and adds the next, so final
  // bytes 01 02 after six zeros give 258.
  for (std::size_t i = 17; i < 25; ++i)
    relay_time = (relay_time << 8) | frame[i];
  const ByteView body = frame.subspan(kReceivedHeaderLen);
  // Runs before any check of the body, so every well-framed message refreshes the clock check,
  // even one that is then rejected. The handlers below read clock_skew_.
  clock_check(relay_time);
  if (sender == config_.device) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  // A frame of exactly the header length passes the size check above, so this must come before
  // body[0] is read.
  if (body.empty()) {
    reject(sender, RejectedFrameKind::Malformed);
    return;
  }
  // The version byte is checked before the rest of the header is parsed, because another version
  // may lay the header out differently. Such a peer is put on hold and told about it, as is one
  // that sends an unknown kind further down.
  if (body[0] != crypto::kBodyVersion) {
    forget_peer(sender, true);
    return;
  }
  const auto header = crypto::BodyHeader::read(body);
  if (!header) {
    reject(sender, RejectedFrameKind::Malformed);
    return;
  }
  if (header->kind == crypto::kKindPair)
    on_pair(sender, *header, body);
  else if (header->kind == crypto::kKindSealed)
    on_sealed(sender, *header, body);
  else
    forget_peer(sender, true);
}

// Pairing and rekeying messages travel outside the library key, since the two sides may not share
// one yet. The replay guard is therefore not run here for all of them: the rekey handlers that
// take an offer, an accept or a key call it themselves, once the signature or the seal has checked
// out.
void SyncSession::on_pair(const Uuid& sender, const crypto::BodyHeader& header, ByteView body) {
  auto decoded = decode_pair_message(body.subspan(crypto::kBodyHeaderLen));
  if (!decoded) {
    on_decode_failure(sender, decoded.error());
    return;
  }
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, PairMessage::PairOffer>)
          on_pair_offer(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::PairAccept>)
          on_pair_accept(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::PairReveal>)
          on_pair_reveal(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::PairKey>)
          on_pair_key(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::RekeyOffer>)
          on_rekey_offer(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::RekeyAccept>)
          on_rekey_accept(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::RekeyKey>)
          on_rekey_key(sender, header, message);
        else if constexpr (std::is_same_v<T, PairMessage::Error>) {
          if (!guard_passes(sender, header))
            return;
          if (message.code == WireErrorCode::update_needed) {
            if (auto found = peers_.find(sender); found != peers_.end())
              found->second.hold = PeerHold::UpdateNeeded;
          } else if (message.code == WireErrorCode::outdated && pairing_ && pairing_->hub == sender) {
            // Only an Outdated error from the hub this device is pairing with counts; from another
            // sender it changes no peer state and just goes on to on_pair_error.
            auto& state = peer(sender);
            state.hold = PeerHold::Outdated;
            state.last_error_at = now_;
          }
          on_pair_error(sender, message.code);
        }
      },
      decoded->body);
}

// Handles messages sealed under a library key. The order matters: find the key by epoch, open the
// body, run the replay guard, decode, check membership, and only then touch the peer's state. A
// frame that does not open never advances the guard, and a device that is no member never gets
// peer state from here.
void SyncSession::on_sealed(const Uuid& sender, const crypto::BodyHeader& header, ByteView body) {
  const auto entry = keys_.find(header.epoch);
  // A key stops working at the very moment of retire_at, not after it.
  if (entry == keys_.end() || (entry->second.retire_at && *entry->second.retire_at <= now_)) {
    // An epoch above the newest held one suggests that a key is missing here. With epochs up to 3
    // held, a frame under 4 asks for a rekey, while one under an already retired 2 is merely
    // rejected. request_rekey makes its own checks and may still do nothing.
    if (header.epoch > newest_epoch().value_or(0))
      request_rekey();
    reject(sender, RejectedFrameKind::UnknownEpoch);
    return;
  }
  auto opened = crypto::open_body(entry->second.key, sender.bytes, config_.device.bytes, body);
  if (!opened) {
    reject(sender, opened.error() == crypto::CryptoError::NotSealed ? RejectedFrameKind::Malformed
                                                                    : RejectedFrameKind::NotOpened);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  auto message = decode_sync_message(opened->plaintext);
  if (!message) {
    on_decode_failure(sender, message.error());
    return;
  }
  if (!sender_is_member(sender)) {
    reject(sender, RejectedFrameKind::Refused);
    return;
  }
  auto& state = peer(sender);
  // A changed stream means the sender has started afresh and no longer counts on our greeting, so
  // its next Hello is answered again. A batch under way may have lost its middle, so it is marked
  // broken: its groups are still applied, but its covers are not merged.
  if (state.peer_stream && *state.peer_stream != header.stream) {
    state.greeted = false;
    if (state.batch)
      state.batch->broken = true;
  }
  state.peer_stream = header.stream;
  // A peer held as outdated gets no further than this, not even with a Hello, although its frames
  // have already passed through the guard and updated its stream.
  if (state.hold == PeerHold::Outdated)
    return;
  std::visit(
      [&](auto&& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, SyncMessage::Hello>)
          on_hello(sender, variant);
        else if constexpr (std::is_same_v<T, SyncMessage::Pull>)
          on_pull(sender, variant);
        else if constexpr (std::is_same_v<T, SyncMessage::Changes>)
          on_changes(sender, std::move(variant));
        else if constexpr (std::is_same_v<T, SyncMessage::Ack>)
          on_ack(sender, variant);
        else if constexpr (std::is_same_v<T, SyncMessage::Roster>)
          on_roster(sender, std::move(variant));
        else if constexpr (std::is_same_v<T, SyncMessage::HubRequest>)
          on_hub_request(sender);
        else if constexpr (std::is_same_v<T, SyncMessage::HubAnswer>)
          on_hub_answer(sender, variant.allow);
        else if constexpr (std::is_same_v<T, SyncMessage::Error>)
          on_peer_error(sender, variant.code);
      },
      std::move(message->body));
}

void SyncSession::on_decode_failure(const Uuid& sender, const FrameError& error) {
  if (newer_protocol(error.kind)) {
    forget_peer(sender, true);
    return;
  }
  reject(sender, RejectedFrameKind::Malformed);
  // This answer goes as a pair message, which needs no shared library key. Unlike the
  // newer-protocol case, the peer is not put on hold.
  if (error.kind == FrameError::Kind::Outdated)
    send_pair_message(sender, PairMessage{PairMessage::Error{WireErrorCode::outdated}});
}

// Puts a peer on hold as outdated and drops its half-received batch and its outgoing stream. With
// answer set, it is told why: sealed if this device has a sending key and both sides are active,
// otherwise as an unsealed pair message.
void SyncSession::forget_peer(const Uuid& id, bool answer) {
  auto& state = peer(id);
  state.hold = PeerHold::Outdated;
  state.batch.reset();
  state.stream.reset();
  state.hello_received = false;
  if (answer) {
    if (send_.epoch && active_in_devices(id) && own_status_ == DeviceStatus::active)
      send_peer_message(id, SyncMessage{SyncMessage::Error{WireErrorCode::update_needed}});
    else
      send_pair_message(id, PairMessage{PairMessage::Error{WireErrorCode::update_needed}});
  }
  pairing_peer_unreadable(id);
}

void SyncSession::on_hello(const Uuid& from, const SyncMessage::Hello& hello) {
  emit(SessionEvent::PeerHello{from, hello.app, hello.platform});
  if (clock_skew_) {
    send_peer_message(from, SyncMessage{SyncMessage::Error{WireErrorCode::clock_skew}});
    return;
  }
  // A peer with a higher schema is held without an answer: at schema 4 here, a Hello with 5 stops
  // at this point, while one with 3 carries on.
  if (hello.schema > config_.schema) {
    forget_peer(from, false);
    return;
  }
  if (!exchange_condition())
    return;
  auto& state = peer(from);
  merge_vector_map(state.known_vector, hello.vector);
  state.hello_received = true;
  // A Hello that gets this far ends an earlier hold and gives the peer a fresh allowance of
  // repeated pulls.
  state.hold = PeerHold::None;
  state.hold_since.reset();
  state.repulls = 0;
  // Answering only while not yet greeted keeps two devices from replying to each other's Hello
  // without end.
  if (!state.greeted)
    send_hello(from);
  send_pull(from);
  if (is_hub())
    send_roster(crypto::FrameTarget::device(from.bytes));
}

// A Pull carries the peer's vector, so it counts as a greeting too: it sets hello_received and
// lifts a hold just as a Hello does. Any wait for an earlier ack is dropped because a new stream
// starts from the vector given here.
void SyncSession::on_pull(const Uuid& from, const SyncMessage::Pull& pull) {
  if (clock_skew_) {
    send_peer_message(from, SyncMessage{SyncMessage::Error{WireErrorCode::clock_skew}});
    return;
  }
  if (!exchange_condition())
    return;
  auto& state = peer(from);
  merge_vector_map(state.known_vector, pull.vector);
  state.hello_received = true;
  state.hold = PeerHold::None;
  state.hold_since.reset();
  state.ack_wait.reset();
  start_stream(from, pull.vector, false);
}

// Collects change groups over several frames until one is marked last. Groups go to the store
// whenever the threshold is reached, so a long batch need not be held in memory whole; the vector,
// the ack and any repeated pull wait for the end of the batch. With a threshold of 100 and frames
// of 60 groups, the first frame waits and the second applies 120.
void SyncSession::on_changes(const Uuid& from, SyncMessage::Changes&& changes) {
  if (clock_skew_) {
    reject(from, RejectedFrameKind::ClockSkew);
    return;
  }
  if (!exchange_condition()) {
    reject(from, RejectedFrameKind::Unexpected);
    return;
  }
  auto& state = peer(from);
  if (!state.batch) {
    state.batch.emplace();
    state.batch->stream = state.peer_stream;
  }
  auto& batch = *state.batch;
  for (auto& group : changes.groups) {
    for (const auto& field : group.fields)
      note_clock(batch.received_vector, field.clock);
    if (group.gone)
      note_clock(batch.received_vector, group.gone->clock);
    batch.groups.push_back(std::move(group));
    ++batch.received;
  }
  if (!changes.last && batch.groups.size() < config_.apply_threshold)
    return;
  if (!batch.groups.empty()) {
    auto groups = std::move(batch.groups);
    // A moved-from vector has an unspecified content, so it is cleared before later frames append
    // to it.
    batch.groups.clear();
    auto applied = store_->apply_changes(groups);
    if (!applied) {
      // A failed apply does not end the batch: later frames are still taken in, but the broken
      // mark keeps its covers from being merged.
      batch.broken = true;
      notice(NoticeKind::LocalFailure, applied.error().message());
    } else {
      batch.skipped += applied->skipped;
      if (shows_changes(*applied)) {
        batch.changed = true;
        emit(SessionEvent::ChangesApplied{std::move(*applied)});
      }
    }
  }
  if (!changes.last)
    return;
  const IncomingBatch ended = std::move(*state.batch);
  state.batch.reset();
  bool merged = false;
  // Merging the covers claims that everything they list is here. After a skipped group, a failed
  // apply or a stream change that would be untrue, and the missing changes would not be asked for
  // again.
  if (!ended.broken && ended.skipped == 0) {
    if (auto raised = store_->merge_vector(changes.covers); !raised) {
      notice(NoticeKind::LocalFailure, raised.error().message());
    } else {
      merged = true;
      // The covers hold what this library had already as well, changes of other devices among
      // them; credited to the sender, they would keep those changes from ever being passed on to
      // it. What the sender surely holds is what it sent.
      merge_vector_map(peers_[from].known_vector, ended.received_vector);
    }
  }
  auto vector = store_->load_vector();
  if (!vector) {
    notice(NoticeKind::LocalFailure, vector.error().message());
    return;
  }
  // The ack is sent for incomplete batches as well. It carries the vector as loaded from the
  // store, so it reports what was recorded rather than what arrived.
  send_peer_message(from, SyncMessage{SyncMessage::Ack{*vector}});
  emit(SessionEvent::PeerAcked{from});
  // Compares what arrived with what the store now records: if the batch brought counter 12 of a
  // replica and the vector says 10, the batch is not covered.
  const bool covered = std::ranges::all_of(ended.received_vector, [&](const auto& origin) {
    return origin.second <= vector_counter(*vector, origin.first);
  });
  auto& after = peers_[from];
  if (covered && merged) {
    // An incomplete batch is pulled again up to three times in a row, which stops a group that can
    // never be applied from causing an endless exchange. A complete batch or a new Hello sets the
    // count back to zero.
    after.repulls = 0;
  } else if (after.repulls < 3) {
    ++after.repulls;
    send_pull(from);
  }
  if (ended.changed || merged)
    push_local_changes();
}

void SyncSession::on_ack(const Uuid& from, const SyncMessage::Ack& ack) {
  auto& state = peer(from);
  merge_vector_map(state.known_vector, ack.vector);
  state.ack_wait.reset();
  emit(SessionEvent::PeerAcked{from});
  if (state.changes_pending)
    push_local_changes();
}

// Takes a new device list from the current hub. A roster must already be held, because the hub's
// signing key is looked up there and not in the incoming message; without one the frame is
// refused.
void SyncSession::on_roster(const Uuid& from, SyncMessage::Roster&& roster) {
  if (!hub_ || *hub_ != from || roster.hub != from || from == config_.device) {
    reject(from, RejectedFrameKind::Unexpected);
    return;
  }
  // Only the hub's own signature, under the key this device holds for it, makes a roster: the
  // library key alone is no proof of the sender. A roster signed before the newest key this
  // device holds is an old one played back.
  const RosterEntry* pinned = nullptr;
  if (library_.roster)
    for (const auto& entry : library_.roster->devices)
      if (entry.id == from)
        pinned = &entry;
  if (!pinned || !crypto::verify_statement(pinned->key, roster_statement_of(roster), roster.sig) ||
      roster.epoch < newest_epoch().value_or(0)) {
    reject(from, RejectedFrameKind::Refused);
    return;
  }
  if (library_.roster && library_.roster->hub == roster.hub &&
      roster_entries_equal(library_.roster->devices, roster.devices) && library_.hub == from)
    return;
  // This replaces the list that pinned points into, so pinned must not be used from here on.
  library_.roster = Roster{roster.hub, std::move(roster.devices)};
  library_.hub = from;
  save_library();
}

void SyncSession::on_hub_request(const Uuid& from) {
  if (!active_in_devices(from) || !is_hub() || own_status_ != DeviceStatus::active) {
    reject(from, RejectedFrameKind::Unexpected);
    return;
  }
  // One transfer request is open at a time. A repeat from the same device renews its time, while a
  // second device is told to wait.
  if (hub_request_in_ && hub_request_in_->device != from) {
    send_peer_message(from, SyncMessage{SyncMessage::Error{WireErrorCode::busy}});
    return;
  }
  hub_request_in_ = HubRequestState{from, now_};
  emit(SessionEvent::HubTransferUpdate{1, from, name_of(from), 0});
}

void SyncSession::on_hub_answer(const Uuid& from, bool allow) {
  const bool asked = hub_request_out_ && hub_request_out_->device == from;
  if (!allow) {
    if (!asked) {
      reject(from, RejectedFrameKind::Unexpected);
      return;
    }
    hub_request_out_.reset();
    emit(SessionEvent::HubTransferUpdate{3, from, {}, 0});
    return;
  }
  // An awaited permission is used up here without an event, before the check for a request of our
  // own, so it is not rejected as unexpected.
  if (awaiting_hub_answer_ == from) {
    awaiting_hub_answer_.reset();
    return;
  }
  if (!asked) {
    reject(from, RejectedFrameKind::Unexpected);
    return;
  }
  // Permission alone does not complete the transfer: the request stays open until this device
  // counts as the hub.
  if (is_hub()) {
    hub_request_out_.reset();
    emit(SessionEvent::HubTransferUpdate{2, from, {}, 0});
  }
}

void SyncSession::on_peer_error(const Uuid& from, WireErrorCode code) {
  // Busy is a refusal of our hub request only if that request went to this sender; otherwise it is
  // handled like any other peer error.
  if (code == WireErrorCode::busy && hub_request_out_ && hub_request_out_->device == from) {
    hub_request_out_.reset();
    emit(SessionEvent::HubTransferUpdate{3, from, {}, 3});
    return;
  }
  auto& state = peer(from);
  state.last_error_at = now_;
  if (code == WireErrorCode::update_needed || code == WireErrorCode::clock_skew) {
    state.hold = code == WireErrorCode::update_needed ? PeerHold::UpdateNeeded : PeerHold::ClockSkew;
    state.hold_since = now_;
    // The peer will not take our changes for now, so the outgoing stream and the wait for its ack
    // are dropped. Its next accepted Hello or Pull lifts the hold.
    state.stream.reset();
    state.ack_wait.reset();
    state.hello_received = false;
  }
  notice(NoticeKind::PeerError, {}, from, code);
}

} // namespace tessalytack::sync
