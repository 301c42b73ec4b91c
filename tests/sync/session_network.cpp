/*
 * Drives device sessions against an in-process relay. Each step of a session returns events, route
 * posts the texts and frames among them to the relay, and settle_all turns the relay's deliveries
 * into further steps. Nothing here moves now_, so a whole exchange happens at one instant unless a
 * test says otherwise. An endpoint must be attached before it takes part, since settling and
 * sharing a library visit the attached ones.
 */
#include "session_network.hpp"

namespace tessalytack::sync::testing {

Node& SessionNetwork::add(int n, DeviceStatus status) {
  nodes_.push_back(std::make_unique<Node>(folder_, n, page_limit_));
  attach(*nodes_.back(), status);
  return *nodes_.back();
}

void SessionNetwork::attach(Endpoint& endpoint, DeviceStatus status) {
  endpoints_.push_back(&endpoint);
  relay_.add_device(endpoint.info(status));
}

void SessionNetwork::route(Endpoint& node, const std::vector<SessionEvent>& events) {
  if (keep_seen_)
    node.seen.insert(node.seen.end(), events.begin(), events.end());
  for (const auto& event : events) {
    if (const auto* text = std::get_if<SessionEvent::SendText>(&event.body)) {
      if (on_send_)
        on_send_(node, text->text.size());
      relay_.from_device(node.id, now_, text->text);
    } else if (const auto* frame = std::get_if<SessionEvent::SendFrame>(&event.body)) {
      if (on_send_)
        on_send_(node, frame->bytes.size());
      relay_.from_device(node.id, now_, frame->bytes);
    }
  }
}

void SessionNetwork::open(Endpoint& node) {
  // Both steps run before the relay connects, so the session is already open when the challenge is
  // delivered.
  route(node, node.step(SessionInput::Connecting{}, now_));
  route(node, node.step(SessionInput::Opened{}, now_));
  relay_.connect(node.id, now_);
}

void SessionNetwork::drop(Endpoint& node) {
  relay_.disconnect(node.id);
  // Deliveries still queued belonged to the lost connection; left here, they would reach the
  // session after its Closed step.
  relay_.inbox(node.id).clear();
  route(node, node.step(SessionInput::Closed{}, now_));
}

bool SessionNetwork::settle_all(int most_rounds) {
  for (int round = 0; round < most_rounds; ++round) {
    bool moved = false;
    for (Endpoint* node : endpoints_) {
      auto& inbox = relay_.inbox(node->id);
      while (!inbox.empty()) {
        // Taken out and popped before the step, because routing the answer may add to the inboxes.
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
      // One step per round for each streaming session. It counts as movement even when nothing is
      // sent, so a stream that never ends uses up the rounds.
      if (send_more_ && is_syncing(node->session)) {
        moved = true;
        route(*node, node->step(SessionInput::SendMore{}, now_));
      }
    }
    if (!moved)
      return true;
  }
  return false;
}

void SessionNetwork::share_library(Endpoint& hub, const crypto::Key32& key, std::uint32_t epoch) {
  relay_.set_hub(hub.id);
  relay_.set_epoch(epoch);
  Roster roster{hub.id, {}};
  // The id's last byte doubles as the key seed. Device 3 ends in 03 and gets key_of(3), but device
  // 10 ends in hex 10, which is 16, so numbers stay below 10.
  for (Endpoint* node : endpoints_)
    roster_put(roster, RosterEntry{node->id, key_of(node->id.bytes[15]).public_key()});
  for (Endpoint* node : endpoints_) {
    // Set on the endpoint's own store as well, since session_store() may be another one.
    node->store.key = EpochKey{key, epoch};
    (void)node->session_store().save_library_state(LibraryState{EpochKey{key, epoch}, hub.id, roster});
  }
}

} // namespace tessalytack::sync::testing
