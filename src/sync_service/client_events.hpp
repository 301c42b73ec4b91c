// What a running sync client tells the sync service and what the service asks of it, in the
// service's own terms, and the one translation each way between these and the session's and
// connection's records. Plain values and pure functions; any thread.
#pragma once

#include "sync/net/channels.hpp"
#include "sync/session/session.hpp"
#include "sync_service/sync_state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::sync_service {

using ConnectionPhase = sync::SessionPhase;
using PauseCause = sync::PauseReason;
using PairingRole = sync::PairingRole;

// How a pairing ended; `hub` only with UpdateNeeded: the hub is the one to update.
struct PairFailure {
  sync::PairFailure kind = sync::PairFailure::Disconnected;
  bool hub = false;
  friend bool operator==(const PairFailure&, const PairFailure&) = default;
};

enum class HubChangeFailure : std::uint8_t { Denied, Timeout, Unavailable, Busy };

enum class FrameDropReason : std::uint8_t {
  Malformed,
  Unauthentic,
  Replayed,
  UnknownEpoch,
  ClockSkew,
  Unexpected,
  BadSignature
};

struct PairingStep {
  struct WaitingForHub {
    Uuid hub;
    std::string name;
    friend bool operator==(const WaitingForHub&, const WaitingForHub&) = default;
  };
  struct CodeShown {
    Uuid peer;
    std::string name;
    std::string code;
    PairingRole role = PairingRole::Asking;
    friend bool operator==(const CodeShown&, const CodeShown&) = default;
  };
  struct Paired {
    Uuid peer;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  struct AskedAgain {
    Uuid peer;
    friend bool operator==(const AskedAgain&, const AskedAgain&) = default;
  };
  struct Failed {
    Uuid peer;
    PairFailure failure;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<WaitingForHub, CodeShown, Paired, AskedAgain, Failed> step;
  friend bool operator==(const PairingStep&, const PairingStep&) = default;
};

struct HubChangeStep {
  struct Waiting {
    Uuid peer;
    std::string name;
    friend bool operator==(const Waiting&, const Waiting&) = default;
  };
  struct AskedBy {
    Uuid peer;
    std::string name;
    friend bool operator==(const AskedBy&, const AskedBy&) = default;
  };
  struct Settled {
    Uuid peer;
    friend bool operator==(const Settled&, const Settled&) = default;
  };
  struct Failed {
    Uuid peer;
    HubChangeFailure failure = HubChangeFailure::Denied;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Waiting, AskedBy, Settled, Failed> step;
  friend bool operator==(const HubChangeStep&, const HubChangeStep&) = default;
};

struct StartedOverBy {
  sync::StartedOver record;
  std::optional<std::string> name;
  friend bool operator==(const StartedOverBy&, const StartedOverBy&) = default;
};

// What a batch of applied remote changes touched.
struct ChangeSummary {
  std::vector<std::int64_t> bookmark_ids;
  std::vector<Uuid> feed_uids;
  // Something other than a bookmark changed: too broad to tell bookmark by bookmark.
  bool whole_library = false;
  // Feeds changed, even when no feed uid is listed (a deletion alone).
  bool feeds_touched = false;
  friend bool operator==(const ChangeSummary&, const ChangeSummary&) = default;
};

struct ChangesApplied {
  ChangeSummary summary;
  friend bool operator==(const ChangesApplied&, const ChangesApplied&) = default;
};

struct DirectoryUpdated {
  std::optional<Uuid> hub;
  std::vector<sync::DeviceInfo> devices;
  std::vector<Uuid> online;
  friend bool operator==(const DirectoryUpdated&, const DirectoryUpdated&) = default;
};

struct ClientError {
  // The relay's error code, or the text of a connection failure.
  struct Relay {
    std::string text;
    friend bool operator==(const Relay&, const Relay&) = default;
  };
  struct LibraryFailed {
    friend bool operator==(const LibraryFailed&, const LibraryFailed&) = default;
  };
  struct Peer {
    Uuid device;
    sync::WireErrorCode code = sync::WireErrorCode::unknown;
    friend bool operator==(const Peer&, const Peer&) = default;
  };
  struct UntrustedHub {
    Uuid hub;
    friend bool operator==(const UntrustedHub&, const UntrustedHub&) = default;
  };
  struct NotAllowed {
    std::string text;
    friend bool operator==(const NotAllowed&, const NotAllowed&) = default;
  };
  std::variant<Relay, LibraryFailed, Peer, UntrustedHub, NotAllowed> error;
  friend bool operator==(const ClientError&, const ClientError&) = default;
};

struct FrameDropped {
  Uuid device;
  FrameDropReason reason = FrameDropReason::Malformed;
  friend bool operator==(const FrameDropped&, const FrameDropped&) = default;
};

struct PeerHello {
  Uuid device;
  std::string platform;
  std::string app;
  friend bool operator==(const PeerHello&, const PeerHello&) = default;
};

struct PeerSynced {
  Uuid device;
  friend bool operator==(const PeerSynced&, const PeerSynced&) = default;
};

struct ClockOffset {
  std::int64_t ms = 0;
  friend bool operator==(const ClockOffset&, const ClockOffset&) = default;
};

struct KeyEpoch {
  std::optional<std::uint32_t> epoch;
  friend bool operator==(const KeyEpoch&, const KeyEpoch&) = default;
};

struct PeerNeedsUpdate {
  std::optional<Uuid> device;
  friend bool operator==(const PeerNeedsUpdate&, const PeerNeedsUpdate&) = default;
};

struct ConnectionClosed {
  std::optional<std::uint16_t> code;
  std::optional<std::string> reason;
  friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};

struct Retrying {
  std::uint64_t seconds = 0;
  friend bool operator==(const Retrying&, const Retrying&) = default;
};

struct ClientStopped {
  StopReason reason = StopReason::Shutdown;
  friend bool operator==(const ClientStopped&, const ClientStopped&) = default;
};

struct PhaseChanged {
  ConnectionPhase phase;
  friend bool operator==(const PhaseChanged&, const PhaseChanged&) = default;
};

// The kinds the sync worker handles, in their fixed order.
using ServiceEvent = std::variant<PhaseChanged, PairingStep, HubChangeStep, StartedOverBy, ChangesApplied,
                                  DirectoryUpdated, ClientError, FrameDropped, PeerHello, PeerSynced, ClockOffset,
                                  KeyEpoch, PeerNeedsUpdate, ConnectionClosed, Retrying, ClientStopped>;

// The event the worker handles for what the client reported; none for what only the connection
// itself uses (the frames and texts it is to send).
[[nodiscard]] std::optional<ServiceEvent> service_event(const sync::net::ClientEvent& event);
[[nodiscard]] std::optional<ServiceEvent> service_event(const sync::SessionEvent& event);

[[nodiscard]] ChangeSummary change_summary(const sync::ApplyOutcome& outcome);
[[nodiscard]] StopReason service_stop_reason(sync::net::StopReason reason);

// The requests the service puts on a running client's queue, in their fixed order.
struct ServiceRequest {
  struct PairWithHub {};
  struct Approve {
    Uuid device;
  };
  struct Reject {
    Uuid device;
  };
  struct RequestHub {};
  struct AnswerHubRequest {
    bool allow = false;
  };
  struct StartOver {
    std::string token;
  };
  struct JoinAgain {};
  struct Remove {
    Uuid device;
  };
  struct RenameDevice {
    Uuid device;
    std::string name;
  };
  struct SyncNow {};
  struct LocalChanges {};
  std::variant<PairWithHub, Approve, Reject, RequestHub, AnswerHubRequest, StartOver, JoinAgain, Remove, RenameDevice,
               SyncNow, LocalChanges>
      body;
};

[[nodiscard]] sync::ClientRequest client_request(const ServiceRequest& request);
[[nodiscard]] ServiceRequest service_request(const sync::ClientRequest& request);

} // namespace tessalytack::sync_service
