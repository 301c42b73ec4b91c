// The sending side of the peer exchange: sync partners, greetings, pulls, outgoing change
// streams and pushes of local changes.
#include "sync/session/session.hpp"

#include <algorithm>

namespace tessalytack::sync {

namespace {

// Limits one changes_since call to four pages. With the default page_limit of 2'097'152 bytes that
// is about 8 MiB read and queued per fill.
constexpr std::uint32_t kPagesPerFill = 4;
// Shared by all peers in one send_more call, not granted to each.
constexpr std::size_t kSendBudget = 4;
constexpr std::uint32_t kProto = 2;

} // namespace

// False means nothing was emitted: no send key, sealing held, or a body over the frame limit. True
// means only that the frame was queued as an event, not that it arrived.
bool SyncSession::send_sealed(const crypto::FrameTarget& target, ByteView plaintext) {
  if (!send_.epoch)
    return false;
  if (sealing_held())
    return false;
  crypto::BodyHeader header;
  header.kind = crypto::kKindSealed;
  header.epoch = *send_.epoch;
  header.stream = send_.stream;
  // send_pair_message draws from this same counter, so sealed and pair frames on one stream get
  // distinct numbers. A body dropped below for its size still uses up its number.
  header.sequence = send_.sequence++;
  auto body = crypto::seal_body(send_.key, header, config_.device.bytes, target, plaintext);
  if (body.size() > kMaxFrameBodyLen)
    return false;
  emit(SessionEvent::SendFrame{relay_frame(target, body)});
  return true;
}

bool SyncSession::send_peer_message(const Uuid& to, const SyncMessage& message) {
  auto encoded = encode_sync_message(message);
  if (!encoded) {
    notice(NoticeKind::LocalFailure, "encoding a message: " + encoded.error().message());
    return false;
  }
  return send_sealed(crypto::FrameTarget::device(to.bytes), *encoded);
}

// The body is the plain header followed by the encoded message, with no sealing, so this works
// before the device holds a library key; the epoch is then 0.
void SyncSession::send_pair_message(const Uuid& to, const PairMessage& message) {
  crypto::BodyHeader header;
  header.kind = crypto::kKindPair;
  header.epoch = send_.epoch.value_or(0);
  header.stream = send_.stream;
  header.sequence = send_.sequence++;
  auto encoded = encode_pair_message(message);
  if (!encoded) {
    std::fprintf(stderr, "pairing messages are small\n");
    std::abort();
  }
  const auto head = header.bytes();
  Bytes body(head.begin(), head.end());
  body.insert(body.end(), encoded->begin(), encoded->end());
  if (body.size() > kMaxFrameBodyLen)
    return;
  emit(SessionEvent::SendFrame{relay_frame(crypto::FrameTarget::device(to.bytes), body)});
}

void SyncSession::send_roster(const crypto::FrameTarget& target) {
  if (!library_.roster)
    return;
  SyncMessage::Roster roster{library_.roster->hub, library_.roster->devices, newest_epoch().value_or(0), {}};
  roster.sig = crypto::sign_statement(config_.signing_key, roster_statement_of(roster));
  auto encoded = encode_sync_message(SyncMessage{std::move(roster)});
  if (!encoded) {
    notice(NoticeKind::LocalFailure, "encoding a message: " + encoded.error().message());
    return;
  }
  send_sealed(target, *encoded);
}

// A device that sees its hub online, active and not on hold syncs with the hub alone. Otherwise it
// takes the online, active devices not on hold. With hub H and devices A and B online, A gets {H};
// once H goes offline, A gets {B}.
std::vector<Uuid> SyncSession::sync_partners() const {
  auto held = [&](const Uuid& id) {
    const auto found = peers_.find(id);
    return found != peers_.end() && found->second.hold != PeerHold::None;
  };
  if (!is_hub() && hub_ && online_.contains(*hub_) && active_in_devices(*hub_) && !held(*hub_))
    return {*hub_};
  std::vector<Uuid> partners;
  for (const auto& id : online_)
    if (id != config_.device && active_in_devices(id) && !held(id))
      partners.push_back(id);
  return partners;
}

void SyncSession::greet_peers() {
  if (!exchange_condition())
    return;
  // The partners are a separate list, so send_hello may add entries to peers_ during the loop.
  for (const auto& id : sync_partners()) {
    const auto found = peers_.find(id);
    if (found == peers_.end() || !found->second.greeted)
      send_hello(id);
  }
}

void SyncSession::send_hello(const Uuid& to) {
  auto vector = store_->load_vector();
  if (!vector) {
    notice(NoticeKind::LocalFailure, vector.error().message());
    return;
  }
  SyncMessage::Hello hello{kProto,   config_.schema,   std::move(*vector),
                           is_hub(), config_.platform, printable_prefix(config_.app)};
  // Set only once the hello was emitted, so after a failure the next greet_peers tries again.
  if (send_peer_message(to, SyncMessage{std::move(hello)}))
    peer(to).greeted = true;
}

void SyncSession::send_pull(const Uuid& to) {
  auto vector = store_->load_vector();
  if (!vector) {
    notice(NoticeKind::LocalFailure, vector.error().message());
    return;
  }
  auto& state = peer(to);
  std::uint64_t announced = 0;
  // Counts what the peer has beyond us. Peer {A:10, B:4} against ours {A:7, B:9} gives 3; B adds
  // nothing, and the comparison keeps the unsigned subtraction from wrapping.
  for (const auto& [replica, counter] : state.known_vector) {
    const auto mine = vector_counter(*vector, replica);
    if (counter > mine)
      announced += counter - mine;
  }
  // Groups already collected are kept only while the peer is still on the stream they came from.
  // If either stream is unset or they differ, a fresh batch replaces them.
  if (state.batch && state.batch->stream && state.peer_stream && *state.batch->stream == *state.peer_stream) {
    state.batch->expected = std::max(state.batch->expected, announced);
  } else {
    state.batch.emplace();
    state.batch->stream = state.peer_stream;
    state.batch->expected = announced;
  }
  send_peer_message(to, SyncMessage{SyncMessage::Pull{std::move(*vector)}});
}

// On an error the stream may already hold some of the pages, so both callers discard it.
std::expected<void, std::string> SyncSession::fill_stream(OutgoingStream& stream) {
  auto delta = store_->changes_since(stream.peer_vector, stream.cursor, config_.page_limit, kPagesPerFill);
  if (!delta)
    return std::unexpected(delta.error().message());
  stream.remaining = delta->remaining;
  for (const auto& page : delta->batches) {
    // Raised by every page, not the first only: only the delta's last page covers more than the
    // peer already had, and a stream whose covers stayed at the first page's would never let the
    // peer advance its vector, so every push would send the same changes again.
    if (!stream.covers)
      stream.covers = stream.peer_vector;
    merge_vector_map(*stream.covers, page.covers);
    // Needs the covers merged just above, since the split bodies are made with them.
    auto split = split_changes_page(page.groups, *stream.covers, page.last);
    for (auto& body : split.bodies)
      stream.queue.push_back(std::move(body));
    if (split.error)
      return std::unexpected("a record too large to send: " + split.error->message());
  }
  // An empty answer also ends the stream, and leaves the cursor alone because there is no last
  // page to take it from.
  if (delta->batches.empty()) {
    stream.exhausted = true;
  } else {
    stream.cursor = delta->batches.back().cursor;
    stream.exhausted = delta->batches.back().last;
  }
  return {};
}

// Fills a local stream first, so a store error leaves the peer's present stream in place; success
// replaces it.
void SyncSession::start_stream(const Uuid& to, const VersionVector& from, bool only_when_something) {
  OutgoingStream stream;
  stream.peer_vector = from;
  if (auto filled = fill_stream(stream); !filled) {
    notice(NoticeKind::LocalFailure, filled.error());
    return;
  }
  // A stream with more pages to read counts as something, even if its queue holds no groups yet.
  if (only_when_something && stream.exhausted &&
      std::ranges::none_of(stream.queue, [](const ChangesBody& body) { return body.groups > 0; }))
    return;
  auto& state = peer(to);
  state.stream = std::move(stream);
  state.changes_pending = false;
}

void SyncSession::send_more() {
  // Streams wait whole for the new key; it restarts them anyway.
  if (sealing_held())
    return;
  std::size_t budget = kSendBudget;
  std::vector<Uuid> busy;
  for (const auto& [id, state] : peers_)
    if (state.stream)
      busy.push_back(id);
  // Peers are served in id order until the budget is gone. With 3 final bodies queued for the
  // first and 5 for the second, this call sends 3 and 1, and later calls go on from there.
  for (const auto& id : busy) {
    if (budget == 0)
      break;
    auto& state = peers_[id];
    while (budget > 0 && state.stream) {
      auto& stream = *state.stream;
      if (stream.queue.empty() && !stream.exhausted) {
        if (auto filled = fill_stream(stream); !filled) {
          notice(NoticeKind::LocalFailure, filled.error());
          state.stream.reset();
          break;
        }
      }
      // Reached when the fill brought no bodies, or the stream began finished and empty. The wait
      // for the peer's ack starts all the same.
      if (stream.queue.empty()) {
        state.stream.reset();
        state.ack_wait = now_;
        break;
      }
      auto body = std::move(stream.queue.front());
      stream.queue.pop_front();
      send_sealed(crypto::FrameTarget::device(id.bytes), body.body);
      stream.sent += body.groups;
      --budget;
      // Ends the stream in the same step as its last frame, so the ack wait counts from that send.
      // The reset destroys what `stream` refers to, so the loop looks at state.stream again.
      if (stream.queue.empty() && stream.exhausted) {
        state.stream.reset();
        state.ack_wait = now_;
      }
    }
  }
}

void SyncSession::push_local_changes() {
  if (!exchange_condition())
    return;
  for (const auto& id : sync_partners()) {
    // Until the peer's hello has come, there is no known vector to compute the changes from.
    auto found = peers_.find(id);
    if (found == peers_.end() || !found->second.hello_received)
      continue;
    auto& state = found->second;
    // One stream at a time for each peer: while one is running or unacknowledged, new changes are
    // only marked as pending.
    if (state.stream || state.ack_wait)
      state.changes_pending = true;
    else
      start_stream(id, state.known_vector, true);
  }
}

} // namespace tessalytack::sync
