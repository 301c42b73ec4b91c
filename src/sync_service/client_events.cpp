/*
 * Translates between the sync client's types and the service's own. Events go one way, through the
 * two service_event overloads, the outer of which passes session events to the inner. Requests go
 * both ways through a pair of mirrored functions. The functions hold no state and only copy or
 * rename values, so the consequences of an event are decided by whoever receives the result. An
 * empty result means the event has no counterpart and must be skipped.
 */
#include "sync_service/client_events.hpp"

#include <chrono>

namespace tessalytack::sync_service {

namespace {

// No deduction guide is needed, since C++20 deduces the lambda types of an aggregate. The unnamed
// namespace keeps this template apart from one of the same name elsewhere.
template <class... F> struct Overload : F... { using F::operator()...; };

using Session = sync::SessionEvent;

PairingStep pairing_step(const Session::PairingUpdate& update) {
  using Kind = Session::PairingUpdate::Kind;
  switch (update.kind) {
  case Kind::Asking:
    return {PairingStep::WaitingForHub{.hub = update.peer, .name = update.peer_name}};
  case Kind::CodeReady:
    return {PairingStep::CodeShown{
        .peer = update.peer, .name = update.peer_name, .code = update.code, .role = update.role}};
  case Kind::Paired:
    return {PairingStep::Paired{.peer = update.peer}};
  case Kind::Withdrawn:
    return {PairingStep::AskedAgain{.peer = update.peer}};
  case Kind::Failed:
    // Failed leaves the switch because it needs the extra step below; a kind outside the enum
    // would end there as well.
    break;
  }
  // The hub flag counts only together with UpdateNeeded and is forced to false for every other
  // reason, so pair_failure_error can rely on it.
  const bool hub = update.reason == sync::PairFailure::UpdateNeeded && update.hub_update;
  return {PairingStep::Failed{.peer = update.peer, .failure = {.kind = update.reason, .hub = hub}}};
}

// The kind is a plain number here: 0, 1 and 2 have steps of their own, and anything else is
// treated as a failure.
HubChangeStep hub_change_step(const Session::HubTransferUpdate& update) {
  switch (update.kind) {
  case 0:
    return {HubChangeStep::Waiting{.peer = update.device, .name = update.name}};
  case 1:
    return {HubChangeStep::AskedBy{.peer = update.device, .name = update.name}};
  case 2:
    return {HubChangeStep::Settled{.peer = update.device}};
  default:
    break;
  }
  // The session's causes: refused, no answer, the hub went away, busy.
  static constexpr HubChangeFailure kFailures[] = {HubChangeFailure::Denied, HubChangeFailure::Timeout,
                                                   HubChangeFailure::Unavailable, HubChangeFailure::Busy};
  // The cause is used as an index, so it is checked against the table first: 2 gives Unavailable,
  // while 4 and above fall back to Denied. The order of the table is therefore part of the
  // mapping.
  const HubChangeFailure failure =
      update.cause < std::size(kFailures) ? kFailures[update.cause] : HubChangeFailure::Denied;
  return {HubChangeStep::Failed{.peer = update.device, .failure = failure}};
}

// Only some notices carry details onward. A local failure drops its text, and a peer error keeps
// the device and the code.
ClientError client_error(const Session::Notice& notice) {
  switch (notice.kind) {
  case sync::NoticeKind::RelayError:
    return {ClientError::Relay{.text = notice.detail}};
  case sync::NoticeKind::LocalFailure:
    return {ClientError::LibraryFailed{}};
  case sync::NoticeKind::PeerError:
    return {ClientError::Peer{.device = notice.device, .code = notice.code}};
  case sync::NoticeKind::UntrustedHub:
    return {ClientError::UntrustedHub{.hub = notice.device}};
  case sync::NoticeKind::Refusal:
    // Refusal, like any value outside the enum, becomes NotAllowed with the notice's text.
    break;
  }
  return {ClientError::NotAllowed{.text = notice.detail}};
}

// The names differ on the two sides in places: NotOpened becomes Unauthentic, and Refused, handled
// after the switch, becomes BadSignature.
FrameDropReason drop_reason(sync::RejectedFrameKind kind) {
  switch (kind) {
  case sync::RejectedFrameKind::Malformed:
    return FrameDropReason::Malformed;
  case sync::RejectedFrameKind::NotOpened:
    return FrameDropReason::Unauthentic;
  case sync::RejectedFrameKind::Replayed:
    return FrameDropReason::Replayed;
  case sync::RejectedFrameKind::UnknownEpoch:
    return FrameDropReason::UnknownEpoch;
  case sync::RejectedFrameKind::ClockSkew:
    return FrameDropReason::ClockSkew;
  case sync::RejectedFrameKind::Unexpected:
    return FrameDropReason::Unexpected;
  case sync::RejectedFrameKind::Refused:
    break;
  }
  return FrameDropReason::BadSignature;
}

} // namespace

// others_changed becomes whole_library, which makes bookmark_announcement choose a full reload
// however few ids are listed. Only removed feeds come with their uids; other feed changes show as
// the feeds_touched flag.
ChangeSummary change_summary(const sync::ApplyOutcome& outcome) {
  return {.bookmark_ids = outcome.bookmark_ids,
          .feed_uids = outcome.removed_feed_uids,
          .whole_library = outcome.others_changed,
          .feeds_touched = outcome.feeds_changed};
}

// Reasons map one to one. The distinction of Shutdown matters most, since apply_session_event
// keeps every other reason as a hold.
StopReason service_stop_reason(sync::net::StopReason reason) {
  switch (reason) {
  case sync::net::StopReason::Shutdown:
    return StopReason::Shutdown;
  case sync::net::StopReason::Auth:
    return StopReason::Auth;
  case sync::net::StopReason::Revoked:
    return StopReason::Revoked;
  case sync::net::StopReason::UpdateNeeded:
    return StopReason::UpdateNeeded;
  case sync::net::StopReason::DeviceLimit:
    return StopReason::DeviceLimit;
  case sync::net::StopReason::Replaced:
    break;
  }
  return StopReason::Replaced;
}

std::optional<ServiceEvent> service_event(const sync::SessionEvent& event) {
  // std::visit needs the same return type from each handler, so the lambdas spell it out; left to
  // deduction, std::nullopt and the event structs would give different ones. SendText and
  // SendFrame have no counterpart and yield none.
  return std::visit(
      Overload{
          [](const Session::SendText&) -> std::optional<ServiceEvent> { return std::nullopt; },
          [](const Session::SendFrame&) -> std::optional<ServiceEvent> { return std::nullopt; },
          [](const Session::PhaseChanged& e) -> std::optional<ServiceEvent> { return PhaseChanged{e.phase}; },
          [](const Session::PairingUpdate& e) -> std::optional<ServiceEvent> { return pairing_step(e); },
          [](const Session::HubTransferUpdate& e) -> std::optional<ServiceEvent> { return hub_change_step(e); },
          [](const Session::StartedOverNotice& e) -> std::optional<ServiceEvent> {
            return StartedOverBy{.record = e.record, .name = e.by_name};
          },
          [](const Session::ChangesApplied& e) -> std::optional<ServiceEvent> {
            return ChangesApplied{change_summary(e.report)};
          },
          [](const Session::Directory& e) -> std::optional<ServiceEvent> {
            return DirectoryUpdated{.hub = e.hub, .devices = e.devices, .online = e.online};
          },
          [](const Session::Notice& e) -> std::optional<ServiceEvent> { return client_error(e); },
          [](const Session::FrameRejected& e) -> std::optional<ServiceEvent> {
            return FrameDropped{.device = e.peer, .reason = drop_reason(e.reason)};
          },
          [](const Session::PeerHello& e) -> std::optional<ServiceEvent> {
            return PeerHello{.device = e.peer, .platform = e.platform, .app = e.app};
          },
          [](const Session::PeerAcked& e) -> std::optional<ServiceEvent> { return PeerSynced{e.peer}; },
          [](const Session::ClockOffset& e) -> std::optional<ServiceEvent> { return ClockOffset{e.offset}; },
          [](const Session::KeyEpoch& e) -> std::optional<ServiceEvent> {
            // has_key decides, not the number: without a key the epoch is dropped whatever its
            // value, and apply_key_epoch takes the empty result as the loss of the key.
            return KeyEpoch{e.has_key ? std::optional(e.epoch) : std::nullopt};
          },
          [](const Session::UpdateFrom& e) -> std::optional<ServiceEvent> { return PeerNeedsUpdate{e.device}; },
      },
      event.body);
}

std::optional<ServiceEvent> service_event(const sync::net::ClientEvent& event) {
  // A new kind of client event does not compile until it has a handler here, as none of the
  // lambdas is generic.
  return std::visit(Overload{
                        [](const sync::SessionEvent& e) { return service_event(e); },
                        [](const sync::net::ConnectionClosed& e) -> std::optional<ServiceEvent> {
                          return ConnectionClosed{.code = e.code, .reason = e.reason};
                        },
                        [](const sync::net::RetryScheduled& e) -> std::optional<ServiceEvent> {
                          // The cast cuts toward zero, so 1,500 ms is reported as 1 second and 999
                          // ms as 0.
                          const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.delay).count();
                          // A negative delay is raised to 0 first, as the conversion to unsigned
                          // would turn it into a huge number.
                          return Retrying{static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)};
                        },
                        [](const sync::net::ConnectionStopped& e) -> std::optional<ServiceEvent> {
                          return ClientStopped{service_stop_reason(e.reason)};
                        },
                    },
                    event.body);
}

// Keep this in step with service_request, which is its inverse: a request sent through both must
// come back with the same kind and values.
sync::ClientRequest client_request(const ServiceRequest& request) {
  using R = ServiceRequest;
  using C = sync::ClientRequest;
  // Values are passed by position, so RenameDevice relies on the device coming before the name in
  // both structs.
  return std::visit(Overload{
                        [](const R::PairWithHub&) { return C{C::PairNow{}}; },
                        [](const R::Approve& r) { return C{C::ApproveDevice{r.device}}; },
                        [](const R::Reject& r) { return C{C::RejectDevice{r.device}}; },
                        [](const R::RequestHub&) { return C{C::AskToBeHub{}}; },
                        [](const R::AnswerHubRequest& r) { return C{C::AnswerHubRequest{r.allow}}; },
                        [](const R::StartOver& r) { return C{C::StartOver{r.token}}; },
                        [](const R::JoinAgain&) { return C{C::JoinAgain{}}; },
                        [](const R::Remove& r) { return C{C::RemoveDevice{r.device}}; },
                        [](const R::RenameDevice& r) {
                          return C{C::SetDeviceName{r.device, r.name}};
                        },
                        [](const R::SyncNow&) { return C{C::SyncNow{}}; },
                        [](const R::LocalChanges&) { return C{C::LocalChanges{}}; },
                    },
                    request.body);
}

// The way back from client_request, with the same pairs: PairNow returns as PairWithHub and
// AskToBeHub as RequestHub. A kind added to one side needs a handler in both functions.
ServiceRequest service_request(const sync::ClientRequest& request) {
  using R = ServiceRequest;
  using C = sync::ClientRequest;
  return std::visit(Overload{
                        [](const C::PairNow&) { return R{R::PairWithHub{}}; },
                        [](const C::ApproveDevice& r) { return R{R::Approve{r.device}}; },
                        [](const C::RejectDevice& r) { return R{R::Reject{r.device}}; },
                        [](const C::AskToBeHub&) { return R{R::RequestHub{}}; },
                        [](const C::AnswerHubRequest& r) { return R{R::AnswerHubRequest{r.allow}}; },
                        [](const C::StartOver& r) { return R{R::StartOver{r.token}}; },
                        [](const C::JoinAgain&) { return R{R::JoinAgain{}}; },
                        [](const C::RemoveDevice& r) { return R{R::Remove{r.device}}; },
                        [](const C::SetDeviceName& r) {
                          return R{R::RenameDevice{r.device, r.name}};
                        },
                        [](const C::SyncNow&) { return R{R::SyncNow{}}; },
                        [](const C::LocalChanges&) { return R{R::LocalChanges{}}; },
                    },
                    request.body);
}

} // namespace tessalytack::sync_service
