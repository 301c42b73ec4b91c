// The requests of the sync service: the person's actions and the library's local changes.
#include "sync/session/session.hpp"

#include <algorithm>
#include <limits>

namespace tessalytack::sync {

// Runs inside handle_request, which sets store_ and now_ first and collects the queued events
// afterwards. A return inside the visitor ends just that branch, and each refusal comes before its
// branch has changed any state.
void SyncSession::run_request(const ClientRequest& request) {
  auto refuse = [&](std::string_view text) { notice(NoticeKind::Refusal, std::string(text)); };
  std::visit(
      [&](const auto& ask) {
        using T = std::decay_t<decltype(ask)>;
        if constexpr (std::is_same_v<T, ClientRequest::PairNow>) {
          start_pairing();
        } else if constexpr (std::is_same_v<T, ClientRequest::ApproveDevice>) {
          approve_device(ask.device);
        } else if constexpr (std::is_same_v<T, ClientRequest::RejectDevice>) {
          reject_device(ask.device);
        } else if constexpr (std::is_same_v<T, ClientRequest::AskToBeHub>) {
          // Asking takes an active, welcomed device that holds a sending key; the hub cannot ask
          // itself.
          if (own_status_ != DeviceStatus::active || link_ != LinkState::Welcomed || is_hub() || !send_.epoch) {
            refuse(refusal::kNotAskingHub);
            return;
          }
          if (!hub_)
            return;
          const Uuid target = *hub_;
          const std::string name = name_of(target);
          // A repeated ask to the same hub sends no second message and keeps the first time, so
          // the limit in on_tick still counts from the first ask.
          if (hub_request_out_ && hub_request_out_->device == target) {
            emit(SessionEvent::HubTransferUpdate{0, target, name, 0});
            return;
          }
          if (!online_.contains(target)) {
            emit(SessionEvent::HubTransferUpdate{3, target, {}, 2});
            return;
          }
          // The request is remembered only if the message was accepted for sending, so on_tick
          // does not time out an ask that never left.
          if (send_peer_message(target, SyncMessage{SyncMessage::HubRequest{}})) {
            hub_request_out_ = HubRequestState{target, now_};
            emit(SessionEvent::HubTransferUpdate{0, target, name, 0});
          }
        } else if constexpr (std::is_same_v<T, ClientRequest::AnswerHubRequest>) {
          if (!is_hub() || link_ != LinkState::Welcomed) {
            refuse(refusal::kOnlyHubHandsOver);
            return;
          }
          if (!hub_request_in_) {
            refuse(refusal::kNoRequest);
            return;
          }
          // Copied out because the reset below destroys the stored request.
          const Uuid requester = hub_request_in_->device;
          hub_request_in_.reset();
          // SetHub is queued before the answer. hub_ itself stays unchanged here and moves when
          // the relay's account message reaches apply_account_hub.
          if (ask.allow)
            send_control(Control{Control::SetHub{requester}});
          send_peer_message(requester, SyncMessage{SyncMessage::HubAnswer{ask.allow}});
          emit(SessionEvent::HubTransferUpdate{2, requester, {}, 0});
        } else if constexpr (std::is_same_v<T, ClientRequest::StartOver>) {
          if (stop_ == PauseReason::Revoked) {
            refuse(refusal::kRemovedCantStartOver);
            return;
          }
          started_over_elsewhere_ = false;
          // With the flag set, on_closed reads close code 4005 as this device's own doing. Before
          // the welcome the token is just stored, and on_welcome sends it.
          if (link_ == LinkState::Welcomed) {
            start_over_sent_ = true;
            send_control(Control{Control::StartOver{ask.token}});
          } else {
            start_over_token_ = ask.token;
          }
        } else if constexpr (std::is_same_v<T, ClientRequest::JoinAgain>) {
          started_over_elsewhere_ = false;
          // Until the device is active again, this keeps on_closed and apply_started_over from
          // reporting a start over made elsewhere.
          rejoining_ = true;
          if (link_ == LinkState::Welcomed && own_status_ == DeviceStatus::pending)
            start_pairing();
        } else if constexpr (std::is_same_v<T, ClientRequest::RemoveDevice>) {
          if (!is_hub() || link_ != LinkState::Welcomed) {
            refuse(refusal::kOnlyHubRemoves);
            return;
          }
          if (ask.device == config_.device) {
            refuse(refusal::kHubHandsOverFirst);
            return;
          }
          // The new epoch must pass both the announced one and the newest held key: with 5
          // announced and a key at 7, base is 7 and the new key gets 8.
          const std::uint32_t base = std::max(epoch_, newest_epoch().value_or(0));
          if (base == std::numeric_limits<std::uint32_t>::max()) {
            // A new key must have an epoch above every other, and none is left.
            refuse(refusal::kNoEpochLeft);
            return;
          }
          send_control(Control{Control::Revoke{ask.device}});
          peers_.erase(ask.device);
          if (library_.roster)
            roster_remove(*library_.roster, ask.device);
          // The removed device holds every older key: seal with the new one at once rather than
          // when the relay's account message comes back with the new epoch.
          const std::uint32_t announced = epoch_;
          // Raised before the key is made, because choose_send_key passes over keys above epoch_
          // when it has an older one. If the save fails the old value returns; otherwise
          // sealing_held would wait for a key that does not exist.
          epoch_ = base + 1;
          if (!make_key_and_announce(base + 1))
            epoch_ = announced;
        } else if constexpr (std::is_same_v<T, ClientRequest::SetDeviceName>) {
          if (own_status_ != DeviceStatus::active || link_ != LinkState::Welcomed)
            return;
          send_control(Control{Control::Rename{ask.device, clip_device_name(ask.name)}});
        } else if constexpr (std::is_same_v<T, ClientRequest::SyncNow>) {
          // Clearing the marks first lets peers that were already greeted be greeted again.
          for (auto& [id, state] : peers_)
            state.greeted = false;
          greet_peers();
        } else if constexpr (std::is_same_v<T, ClientRequest::LocalChanges>) {
          push_local_changes();
        }
      },
      request.body);
}

} // namespace tessalytack::sync
