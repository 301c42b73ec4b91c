// Rekeying: a member that lacks the announced epoch's key asks the hub for it with a signed
// X25519 exchange, and the hub seals its newest key for that member.
#include "sync/session/session.hpp"

#include "base/diag.hpp"

#include <algorithm>

namespace tessalytack::sync {

// Returns null when there is no roster or no such device. The pointer leads into the roster's own
// list, so it does not outlive a replacement of the roster by on_roster.
const RosterEntry* SyncSession::roster_entry(const Uuid& id) const {
  if (!library_.roster)
    return nullptr;
  const auto& devices = library_.roster->devices;
  const auto found = std::ranges::find_if(devices, [&](const RosterEntry& entry) { return entry.id == id; });
  return found == devices.end() ? nullptr : &*found;
}

// Starts the exchange from the member's side: offer, then the hub's accept, then the sealed key.
// It may be called at any time, since it does nothing while an exchange is open or when the link,
// the clock or this device's status does not allow one.
void SyncSession::request_rekey() {
  if (rekey_ || is_hub() || own_status_ != DeviceStatus::active || link_ != LinkState::Welcomed || clock_skew_)
    return;
  if (!hub_)
    return;
  const auto newest = newest_epoch();
  // The newest key is measured against the announced epoch: with 4 announced, a device holding 3
  // asks and one holding 4 does not.
  if (newest && *newest >= epoch_)
    return;
  if (!online_.contains(*hub_))
    return;
  const RosterEntry* entry = roster_entry(*hub_);
  // Without a roster entry there is no key to verify the hub's answer with, so no offer is made.
  if (!entry) {
    notice(NoticeKind::UntrustedHub, {}, *hub_);
    return;
  }
  auto ephemeral = new_ephemeral();
  const crypto::HandshakeParty own{config_.device.bytes, config_.signing_key.public_key(), ephemeral.public_key()};
  const auto statement = crypto::rekey_offer_statement(own.device, hub_->bytes, own.ephemeral, own.signing);
  const auto signature = crypto::sign_statement(config_.signing_key, statement);
  send_pair_message(*hub_, PairMessage{PairMessage::RekeyOffer{config_.device, own.ephemeral, signature}});
  rekey_.emplace();
  rekey_->hub = *hub_;
  // The hub's key and our own party are kept as they were when the offer went out. on_rekey_accept
  // must rebuild the same transcript from them, even if the roster has changed by then.
  rekey_->hub_key = entry->key;
  rekey_->own = own;
  rekey_->started = now_;
  rekey_->ephemeral.emplace(std::move(ephemeral));
}

// The hub's side. The offer must be signed with the key the roster holds for the sender, and the
// statement names both devices, so an offer made out to another hub does not verify. The guard
// runs only after that check.
void SyncSession::on_rekey_offer(const Uuid& sender, const crypto::BodyHeader& header,
                                 const PairMessage::RekeyOffer& offer) {
  const RosterEntry* entry = roster_entry(sender);
  const bool acceptable =
      active_in_devices(sender) && entry != nullptr && offer.device == sender && is_hub() &&
      crypto::verify_statement(
          entry->key, crypto::rekey_offer_statement(offer.device.bytes, config_.device.bytes, offer.eph, entry->key),
          offer.sig);
  if (!acceptable) {
    refuse_pair_message(sender);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  if (keys_.empty())
    return;
  // The map is ordered by epoch, so its last entry is the newest key.
  const std::uint32_t epoch = keys_.rbegin()->first;
  const LibraryKey library_key = keys_.rbegin()->second.key;
  auto ephemeral = new_ephemeral();
  const crypto::HandshakeParty asking{sender.bytes, entry->key, offer.eph};
  // The public half is copied here because the ephemeral key is moved away when the shared secret
  // is computed, and the accept still has to carry it.
  const crypto::HandshakeParty hub{config_.device.bytes, config_.signing_key.public_key(), ephemeral.public_key()};
  // The asking member comes first and the hub second, on both sides. Swapping them on one side
  // would give different transcripts, and neither the signature nor the derived key would match.
  const auto transcript = crypto::handshake_transcript(crypto::ExchangeKind::Rekey, asking, hub);
  const auto signature = crypto::sign_statement(config_.signing_key, crypto::rekey_accept_statement(transcript));
  auto shared = crypto::x25519_shared_secret(std::move(ephemeral), offer.eph);
  if (!shared) {
    send_pair_message(sender, PairMessage{PairMessage::Error{WireErrorCode::bad_signature}});
    return;
  }
  auto rekey_key = crypto::handshake_key(crypto::ExchangeKind::Rekey, *shared, transcript);
  // Sealing comes before either message is sent, so a failure here does not leave the member with
  // an accept and no key to follow.
  auto sealed = crypto::seal_library_key(rekey_key, epoch, sender.bytes, library_key);
  if (!sealed)
    return;
  // The accept has to go first: the member derives the opening key from it and rejects a RekeyKey
  // that arrives earlier.
  send_pair_message(sender, PairMessage{PairMessage::RekeyAccept{hub.ephemeral, signature}});
  send_pair_message(sender, PairMessage{PairMessage::RekeyKey{epoch, *sealed}});
}

void SyncSession::on_rekey_accept(const Uuid& sender, const crypto::BodyHeader& header,
                                  const PairMessage::RekeyAccept& accept) {
  // A held ephemeral key marks the stage of waiting for the accept. It is consumed below, so a
  // second accept is unexpected.
  if (!rekey_ || rekey_->hub != sender || !rekey_->ephemeral) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  const crypto::HandshakeParty hub{sender.bytes, rekey_->hub_key, accept.eph};
  const auto transcript = crypto::handshake_transcript(crypto::ExchangeKind::Rekey, rekey_->own, hub);
  // The hub may have changed since the offer, so the sender must still be the current one. A
  // failure on either count ends the exchange, and a later request starts with a new ephemeral
  // key.
  if (!hub_ || *hub_ != sender ||
      !crypto::verify_statement(rekey_->hub_key, crypto::rekey_accept_statement(transcript), accept.sig)) {
    rekey_.reset();
    reject(sender, RejectedFrameKind::Refused);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  auto shared = crypto::x25519_shared_secret(std::move(*rekey_->ephemeral), accept.eph);
  rekey_->ephemeral.reset();
  if (!shared) {
    rekey_.reset();
    return;
  }
  rekey_->rekey_key.emplace(crypto::handshake_key(crypto::ExchangeKind::Rekey, *shared, transcript));
}

void SyncSession::on_rekey_key(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::RekeyKey& key) {
  if (!rekey_ || rekey_->hub != sender || !rekey_->rekey_key) {
    reject(sender, RejectedFrameKind::Unexpected);
    return;
  }
  // The epoch and this device's id go into opening just as they went into sealing, so the key is
  // tied to both.
  auto library_key = crypto::open_library_key(*rekey_->rekey_key, key.epoch, config_.device.bytes, key.sealed);
  if (!library_key) {
    rekey_.reset();
    reject(sender, RejectedFrameKind::NotOpened);
    return;
  }
  if (!guard_passes(sender, header))
    return;
  // The exchange must be closed before peers are greeted again. The key is stored with no
  // retirement time and saved before a sending key is chosen, so that the choice can take it into
  // account.
  rekey_.reset();
  keys_[key.epoch] = KeyEntry{*library_key, std::nullopt};
  save_library();
  choose_send_key();
  // Every exchange starts again under the new key.
  for (auto& [id, state] : peers_) {
    // Clearing greeted is what makes a fresh Hello due. Half-received batches and running streams
    // are dropped with it, and the pulls that follow start over from the vectors.
    state.greeted = false;
    state.batch.reset();
    state.stream.reset();
    state.ack_wait.reset();
  }
  greet_peers();
}

// An error that matches no open exchange changes nothing in the rekey state; the notice is given
// either way.
void SyncSession::on_rekey_error(const Uuid& sender, WireErrorCode code) {
  if (rekey_ && rekey_->hub == sender) {
    // Unsigned, like every pair error: the relay could have sent it, and all it can do is delay
    // the key until the next try.
    diag("sync: the hub {} refused the key request with its unsigned error \"{}\" (the relay could have sent it: it "
         "can only delay the key)",
         sender.text(), wire_error_code_text(code));
    rekey_.reset();
  }
  notice(NoticeKind::PeerError, {}, sender, code);
}

} // namespace tessalytack::sync
