// What the pairing and rekeying tests share: a hub with its library key and devices around the
// in-process relay, pair frames made by hand as another device would send them, and readers for
// what a step sent and reported. Test thread only.
#pragma once

#include "session_network.hpp"

#include "sync/crypto/sealing.hpp"
#include "sync/session/session.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

namespace tessalytack::sync::testing {

using Update = SessionEvent::PairingUpdate;

template <typename E> std::vector<E> events_of(const std::vector<SessionEvent>& events) {
  std::vector<E> found;
  for (const auto& event : events)
    if (const auto* each = std::get_if<E>(&event.body))
      found.push_back(*each);
  return found;
}

inline std::vector<Update> updates(const std::vector<SessionEvent>& events) { return events_of<Update>(events); }

inline std::vector<Update::Kind> update_kinds(const std::vector<SessionEvent>& events) {
  std::vector<Update::Kind> kinds;
  for (const auto& update : updates(events))
    kinds.push_back(update.kind);
  return kinds;
}

inline std::vector<Control> controls(const std::vector<SessionEvent>& events) {
  std::vector<Control> found;
  for (const auto& text : events_of<SessionEvent::SendText>(events))
    found.push_back(*decode_control(text.text));
  return found;
}

// A frame a step sent, as the relay would read it.
struct SentFrame {
  Uuid to;
  crypto::BodyHeader header;
  Bytes body;
};

inline std::vector<SentFrame> sent_frames(const std::vector<SessionEvent>& events) {
  std::vector<SentFrame> found;
  for (const auto& frame : events_of<SessionEvent::SendFrame>(events)) {
    SentFrame sent;
    std::copy_n(frame.bytes.begin() + 1, 16, sent.to.bytes.begin());
    sent.body.assign(frame.bytes.begin() + 17, frame.bytes.end());
    sent.header = *crypto::BodyHeader::read(sent.body);
    found.push_back(std::move(sent));
  }
  return found;
}

// The pair messages a step sent, with their targets.
inline std::vector<std::pair<Uuid, PairMessage>> pair_messages(const std::vector<SessionEvent>& events) {
  std::vector<std::pair<Uuid, PairMessage>> found;
  for (const auto& frame : sent_frames(events))
    if (frame.header.kind == crypto::kKindPair)
      found.emplace_back(frame.to, *decode_pair_message(ByteView(frame.body).subspan(crypto::kBodyHeaderLen)));
  return found;
}

template <typename M> std::vector<M> pair_messages_of(const std::vector<SessionEvent>& events) {
  std::vector<M> found;
  for (const auto& [to, message] : pair_messages(events))
    if (const auto* each = std::get_if<M>(&message.body))
      found.push_back(*each);
  return found;
}

inline std::vector<WireErrorCode> pair_errors(const std::vector<SessionEvent>& events) {
  std::vector<WireErrorCode> codes;
  for (const auto& error : pair_messages_of<PairMessage::Error>(events))
    codes.push_back(error.code);
  return codes;
}

inline std::size_t sealed_count(const std::vector<SessionEvent>& events) {
  return static_cast<std::size_t>(std::ranges::count_if(
      sent_frames(events), [](const SentFrame& frame) { return frame.header.kind == crypto::kKindSealed; }));
}

// A body with its header as the relay delivers it from `from`.
inline Bytes delivered_frame(const Uuid& from, std::uint64_t relay_time, const crypto::BodyHeader& header,
                             ByteView payload) {
  Bytes frame{kRelayFrameType};
  frame.insert(frame.end(), from.bytes.begin(), from.bytes.end());
  for (int shift = 56; shift >= 0; shift -= 8)
    frame.push_back(static_cast<std::uint8_t>(relay_time >> shift));
  const auto head = header.bytes();
  frame.insert(frame.end(), head.begin(), head.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// A pair message as the relay delivers it from `from`, on a stream of the test's own.
inline Bytes pair_frame(const Uuid& from, const PairMessage& message, std::uint64_t sequence, std::uint64_t relay_time,
                        std::uint8_t stream = 0x5A) {
  crypto::BodyHeader header;
  header.kind = crypto::kKindPair;
  header.stream = crypto::StreamId{stream, static_cast<std::uint8_t>(from.bytes[15])};
  header.sequence = sequence;
  return delivered_frame(from, relay_time, header, *encode_pair_message(message));
}

// A pair offer naming `device`, signed with `key`, committing to `ephemeral`.
inline PairMessage offer_by(const crypto::SigningKey& key, const Uuid& device, const Uuid& hub,
                            const crypto::PublicKey& ephemeral) {
  const crypto::HandshakeParty party{device.bytes, key.public_key(), ephemeral};
  const auto commitment = crypto::pair_commitment(party, hub.bytes);
  const auto signature =
      crypto::sign_statement(key, crypto::pair_offer_statement(party.device, hub.bytes, commitment, party.signing));
  return PairMessage{PairMessage::PairOffer{device, commitment, party.signing, signature}};
}

// Device `n`'s own offer to `hub`.
inline PairMessage offer_of(int n, const Uuid& hub, const crypto::PublicKey& ephemeral) {
  return offer_by(key_of(n), device_id(n), hub, ephemeral);
}

inline std::string presence_text(const Uuid& device, bool online) {
  return encode_control(Control{Control::Presence{device, online}});
}

// Made before the network that keeps its libraries in it.
struct PairFolder {
  tessalytack::testing::TempDir dir_;
};

class PairTest : public ::testing::Test, protected PairFolder, public SessionNetwork {
protected:
  PairTest() : SessionNetwork(dir_.path()) {}

  void settle() { ASSERT_TRUE(settle_all()) << "the sessions did not settle"; }

  // Device 1 as the hub holding the library key at `epoch`, with itself in its roster.
  Node& make_hub(std::uint32_t epoch = 0, const crypto::Key32& key = crypto::Key32{7}) {
    Node& hub = add(1);
    relay_.set_hub(hub.id);
    relay_.set_epoch(epoch);
    Roster roster{hub.id, {}};
    roster_put(roster, RosterEntry{hub.id, key_of(1).public_key()});
    hub.store.key = EpochKey{key, epoch};
    EXPECT_TRUE(hub.store.save_library_state(LibraryState{EpochKey{key, epoch}, hub.id, roster}));
    return hub;
  }

  // Hands one input to a device and its frames to the relay, and answers what the step gave.
  std::vector<SessionEvent> feed(Endpoint& node, decltype(SessionInput::body) input) {
    auto events = node.step(std::move(input), now_);
    route(node, events);
    return events;
  }
  std::vector<SessionEvent> request(Endpoint& node, decltype(ClientRequest::body) ask) {
    auto events = node.ask(std::move(ask), now_);
    route(node, events);
    return events;
  }
  std::vector<SessionEvent> tick_at(Endpoint& node, std::uint64_t at) {
    now_ = at;
    return feed(node, SessionInput::Tick{});
  }
  // Hands on what waits for one device only, and answers what its steps gave.
  std::vector<SessionEvent> deliver(Endpoint& node) {
    std::vector<SessionEvent> all;
    auto& inbox = relay_.inbox(node.id);
    while (!inbox.empty()) {
      auto delivery = std::move(inbox.front());
      inbox.pop_front();
      std::vector<SessionEvent> events;
      if (auto* text = std::get_if<RelayDelivery::Text>(&delivery.body))
        events = feed(node, SessionInput::Text{text->text});
      else if (auto* frame = std::get_if<RelayDelivery::Frame>(&delivery.body))
        events = feed(node, SessionInput::Binary{frame->bytes});
      else if (auto* close = std::get_if<RelayDelivery::Close>(&delivery.body))
        events = feed(node, SessionInput::Closed{close->code, close->reason});
      all.insert(all.end(), events.begin(), events.end());
    }
    return all;
  }
  // A pair message from `from` straight into `to`'s session.
  std::vector<SessionEvent> inject(Endpoint& to, const Uuid& from, const PairMessage& message) {
    return feed(to, SessionInput::Binary{pair_frame(from, message, injected_++, now_)});
  }

  std::uint64_t injected_ = 0;
};

} // namespace tessalytack::sync::testing
