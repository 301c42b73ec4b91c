/*
 * Checks the translation between the sync client's vocabulary and the service's: events and stop
 * reasons on their way out, and requests in both directions. The event test is a table whose rows
 * hold a label, a client event built by from_session or in place, and the result service_event
 * must give. An empty expected result means that the event has no counterpart for the service. The
 * stop reasons and requests have tables of their own, and the tests share nothing but the constant
 * id, so their order does not matter.
 */
#include "sync_service/client_events.hpp"

#include <gtest/gtest.h>

namespace tessalytack::sync_service {
namespace {

using namespace std::chrono_literals;
using S = sync::SessionEvent;

// The literal has to parse: the result is dereferenced during static initialization, before a test
// could report a failure.
const Uuid kPeer = *Uuid::parse("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0");

// Taking the type of the body member as the parameter lets a table row pass a bare alternative
// such as S::SendText, which converts on the call. The braces then wrap the session event in a
// client event.
sync::net::ClientEvent from_session(decltype(S::body) body) { return {S{std::move(body)}}; }

// A pairing update is one flat struct for its several kinds, so the defaults let a row name only
// what its kind uses. The arguments are positional: a Failed row has to fill in name, code and
// role before it can reach the reason and the hub flag.
S::PairingUpdate update(S::PairingUpdate::Kind kind, std::string name = "", std::string code = "",
                        sync::PairingRole role = sync::PairingRole::Asking,
                        sync::PairFailure reason = sync::PairFailure::Disconnected, bool hub_update = false) {
  S::PairingUpdate out;
  out.kind = kind;
  out.peer = kPeer;
  out.peer_name = std::move(name);
  out.code = std::move(code);
  out.role = role;
  out.reason = reason;
  out.hub_update = hub_update;
  return out;
}

// The expected value is optional because some client events give the service nothing. The name
// serves only to label a failing row.
struct MappingCase {
  const char* name;
  sync::net::ClientEvent event;
  std::optional<ServiceEvent> expected;
};

// Every kind the client reports, each to the service's kind with its data.
TEST(SyncEventMapping, EachClientEventBecomesItsServiceEvent) {
  using Update = S::PairingUpdate;
  // The expected ChangesApplied below keeps the bookmark ids, the removed feeds and the two
  // changed flags. The skipped count of 4 and the two zero counts have no place in it, so they
  // stop at this mapping.
  sync::ApplyOutcome outcome{.bookmark_ids = {3, 9},
                             .removed_feed_uids = {kPeer},
                             .skipped = 4,
                             .others_changed = true,
                             .feeds_changed = true,
                             .ahead_of_clock = 0,
                             .lost_to_deletions = 0};
  sync::DeviceInfo info{.id = kPeer, .name = "Laptop", .key = {}, .status = sync::DeviceStatus::active, .last_seen = 7};
  const sync::SessionPhase syncing{.kind = sync::SessionPhase::Kind::Syncing, .done = 2, .total = 5};
  // Several rows pin more than a change of type. The hub flag passes with UpdateNeeded but becomes
  // false with Busy. For HubTransferUpdate the first number picks the step, and with step 3 the
  // last number picks the failure: 0 Denied, 1 Timeout, 2 Unavailable, 3 Busy. A local failure
  // loses its text "disk", while a relay error keeps its code. An epoch whose flag is false gives
  // no number, even though 3 is there. A retry in 2900 ms is reported as 2, whole seconds rounded
  // down.
  const MappingCase cases[] = {
      {"send text", from_session(S::SendText{"x"}), std::nullopt},
      {"send frame", from_session(S::SendFrame{{1, 2}}), std::nullopt},
      {"phase", from_session(S::PhaseChanged{syncing}), PhaseChanged{syncing}},
      {"asking", from_session(update(Update::Kind::Asking, "Desk")),
       PairingStep{PairingStep::WaitingForHub{kPeer, "Desk"}}},
      {"code", from_session(update(Update::Kind::CodeReady, "Desk", "123456", sync::PairingRole::Hub)),
       PairingStep{PairingStep::CodeShown{kPeer, "Desk", "123456", sync::PairingRole::Hub}}},
      {"paired", from_session(update(Update::Kind::Paired)), PairingStep{PairingStep::Paired{kPeer}}},
      {"withdrawn", from_session(update(Update::Kind::Withdrawn)), PairingStep{PairingStep::AskedAgain{kPeer}}},
      {"failed, hub to update",
       from_session(
           update(Update::Kind::Failed, "", "", sync::PairingRole::Asking, sync::PairFailure::UpdateNeeded, true)),
       PairingStep{PairingStep::Failed{kPeer, {sync::PairFailure::UpdateNeeded, true}}}},
      {"failed, hub flag only with an update",
       from_session(update(Update::Kind::Failed, "", "", sync::PairingRole::Asking, sync::PairFailure::Busy, true)),
       PairingStep{PairingStep::Failed{kPeer, {sync::PairFailure::Busy, false}}}},
      {"hub asked", from_session(S::HubTransferUpdate{0, kPeer, "Desk", 0}),
       HubChangeStep{HubChangeStep::Waiting{kPeer, "Desk"}}},
      {"hub asked of us", from_session(S::HubTransferUpdate{1, kPeer, "Desk", 0}),
       HubChangeStep{HubChangeStep::AskedBy{kPeer, "Desk"}}},
      {"hub settled", from_session(S::HubTransferUpdate{2, kPeer, "", 0}),
       HubChangeStep{HubChangeStep::Settled{kPeer}}},
      {"hub refused", from_session(S::HubTransferUpdate{3, kPeer, "", 0}),
       HubChangeStep{HubChangeStep::Failed{kPeer, HubChangeFailure::Denied}}},
      {"hub no answer", from_session(S::HubTransferUpdate{3, kPeer, "", 1}),
       HubChangeStep{HubChangeStep::Failed{kPeer, HubChangeFailure::Timeout}}},
      {"hub gone", from_session(S::HubTransferUpdate{3, kPeer, "", 2}),
       HubChangeStep{HubChangeStep::Failed{kPeer, HubChangeFailure::Unavailable}}},
      {"hub busy", from_session(S::HubTransferUpdate{3, kPeer, "", 3}),
       HubChangeStep{HubChangeStep::Failed{kPeer, HubChangeFailure::Busy}}},
      {"started over", from_session(S::StartedOverNotice{{kPeer, 1000, 4}, "Desk"}),
       StartedOverBy{{kPeer, 1000, 4}, "Desk"}},
      {"applied", from_session(S::ChangesApplied{outcome}), ChangesApplied{{{3, 9}, {kPeer}, true, true}}},
      {"directory", from_session(S::Directory{kPeer, {info}, {kPeer}}), DirectoryUpdated{kPeer, {info}, {kPeer}}},
      {"relay error", from_session(S::Notice{sync::NoticeKind::RelayError, "bad_frame", {}, {}}),
       ClientError{ClientError::Relay{"bad_frame"}}},
      {"library failed", from_session(S::Notice{sync::NoticeKind::LocalFailure, "disk", {}, {}}),
       ClientError{ClientError::LibraryFailed{}}},
      {"peer error", from_session(S::Notice{sync::NoticeKind::PeerError, "", kPeer, sync::WireErrorCode::busy}),
       ClientError{ClientError::Peer{kPeer, sync::WireErrorCode::busy}}},
      {"untrusted hub", from_session(S::Notice{sync::NoticeKind::UntrustedHub, "", kPeer, {}}),
       ClientError{ClientError::UntrustedHub{kPeer}}},
      {"refusal", from_session(S::Notice{sync::NoticeKind::Refusal, "only the hub removes devices", {}, {}}),
       ClientError{ClientError::NotAllowed{"only the hub removes devices"}}},
      {"not opened", from_session(S::FrameRejected{kPeer, sync::RejectedFrameKind::NotOpened}),
       FrameDropped{kPeer, FrameDropReason::Unauthentic}},
      {"refused frame", from_session(S::FrameRejected{kPeer, sync::RejectedFrameKind::Refused}),
       FrameDropped{kPeer, FrameDropReason::BadSignature}},
      {"replayed", from_session(S::FrameRejected{kPeer, sync::RejectedFrameKind::Replayed}),
       FrameDropped{kPeer, FrameDropReason::Replayed}},
      {"hello", from_session(S::PeerHello{kPeer, "0.9.1", "linux"}), PeerHello{kPeer, "linux", "0.9.1"}},
      {"acked", from_session(S::PeerAcked{kPeer}), PeerSynced{kPeer}},
      {"offset", from_session(S::ClockOffset{-42}), ClockOffset{-42}},
      {"epoch", from_session(S::KeyEpoch{true, 3}), KeyEpoch{3u}},
      {"no key", from_session(S::KeyEpoch{false, 3}), KeyEpoch{std::nullopt}},
      {"update from", from_session(S::UpdateFrom{kPeer}), PeerNeedsUpdate{kPeer}},
      {"closed", {sync::net::ConnectionClosed{"device_limit", 4008}}, ConnectionClosed{4008, "device_limit"}},
      {"retry", {sync::net::RetryScheduled{std::chrono::milliseconds(2900)}}, Retrying{2}},
      {"stopped",
       {sync::net::ConnectionStopped{sync::net::StopReason::DeviceLimit}},
       ClientStopped{StopReason::DeviceLimit}},
  };
  for (const MappingCase& c : cases) {
    // The rows share one assertion line, so the trace is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // Both sides are optionals: an unexpected event for a row that wants none fails just as a
    // missing one does.
    EXPECT_EQ(service_event(c.event), c.expected);
  }
}

TEST(SyncEventMapping, StopReasonsKeepTheirMeaning) {
  using N = sync::net::StopReason;
  // The two enums are paired by name, so the test does not depend on their numeric values or on
  // the order of their enumerators.
  const std::pair<N, StopReason> cases[] = {
      {N::Shutdown, StopReason::Shutdown},       {N::Auth, StopReason::Auth},
      {N::Revoked, StopReason::Revoked},         {N::UpdateNeeded, StopReason::UpdateNeeded},
      {N::DeviceLimit, StopReason::DeviceLimit}, {N::Replaced, StopReason::Replaced}};
  for (const auto& [reason, expected] : cases)
    EXPECT_EQ(service_stop_reason(reason), expected);
}

// A request goes to the client as the session's request of the same meaning and back unchanged.
TEST(SyncEventMapping, RequestsMapBothWays) {
  using R = ServiceRequest;
  using C = sync::ClientRequest;
  const R requests[] = {{R::PairWithHub{}}, {R::Approve{kPeer}},         {R::Reject{kPeer}},
                        {R::RequestHub{}},  {R::AnswerHubRequest{true}}, {R::StartOver{"token"}},
                        {R::JoinAgain{}},   {R::Remove{kPeer}},          {R::RenameDevice{kPeer, "Desk"}},
                        {R::SyncNow{}},     {R::LocalChanges{}}};
  for (const R& request : requests) {
    const C client = client_request(request);
    // The tags of both lists are in the same order.
    EXPECT_EQ(client.body.index(), request.body.index());
    // Only the alternative is compared on the way back. The fields of requests that carry data are
    // checked one by one after the loop.
    EXPECT_EQ(service_request(client).body.index(), request.body.index());
  }
  // Equal positions alone would also hold if the two lists put different meanings at the same
  // place. These checks tie together requests whose names differ, such as PairWithHub and PairNow.
  EXPECT_TRUE(std::holds_alternative<C::PairNow>(client_request({R::PairWithHub{}}).body));
  EXPECT_TRUE(std::holds_alternative<C::AskToBeHub>(client_request({R::RequestHub{}}).body));
  const C rename = client_request({R::RenameDevice{kPeer, "Desk"}});
  const auto* set_name = std::get_if<C::SetDeviceName>(&rename.body);
  // This has to be an ASSERT: get_if gives null for another alternative, and the next lines
  // dereference the pointer.
  ASSERT_NE(set_name, nullptr);
  EXPECT_EQ(set_name->device, kPeer);
  EXPECT_EQ(set_name->name, "Desk");
  // std::get throws when the alternative is another one, which gtest reports as a failure of this
  // test.
  EXPECT_EQ(std::get<C::AnswerHubRequest>(client_request({R::AnswerHubRequest{true}}).body).allow, true);
  EXPECT_EQ(std::get<C::StartOver>(client_request({R::StartOver{"t"}}).body).token, "t");
  // This one starts from the client's side, so it shows that the device id survives the reverse
  // mapping too.
  EXPECT_EQ(std::get<R::Remove>(service_request({C::RemoveDevice{kPeer}}).body).device, kPeer);
}

} // namespace
} // namespace tessalytack::sync_service
