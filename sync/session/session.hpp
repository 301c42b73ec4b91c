// The sync session: the state machine of one device's sync client. The connection hands it one
// input at a time with the wall-clock time and the library's store operations; it answers the
// ordered list of what is to be sent and reported. No threads, clocks or sockets of its own; the
// random source is handed in; a step never throws. One thread at a time (the connection holds the
// session behind its lock).
#pragma once

#include "sync/apply/apply.hpp"
#include "sync/crypto/handshake.hpp"
#include "sync/crypto/sealing.hpp"
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/control.hpp"
#include "sync/protocol/device_records.hpp"
#include "sync/protocol/pair_message.hpp"
#include "sync/protocol/sync_message.hpp"
#include "sync/store/clocks.hpp"
#include "sync/store/delta.hpp"
#include "sync/store/library_state.hpp"
#include "sync/store_error.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tessalytack::sync {

struct SessionConfig {
  std::string account;
  std::string device_name;
  std::string app;
  std::string platform = "linux";
  Uuid device;
  crypto::SigningKey signing_key;
  std::uint64_t page_limit = 2'097'152;
  std::uint64_t apply_threshold = 20'000;
  std::uint32_t schema = 15;
};

// The library as the session reaches it. Each call answers its value or a store error with a
// display text.
class SessionStore {
public:
  virtual ~SessionStore() = default;
  [[nodiscard]] virtual std::expected<LibraryState, StoreError> load_library_state() = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> save_library_state(const LibraryState& state) = 0;
  [[nodiscard]] virtual std::expected<VersionVector, StoreError> load_vector() = 0;
  // At most `page_count` pages of about `page_limit` bytes, from `cursor` on.
  [[nodiscard]] virtual std::expected<Delta, StoreError> changes_since(const VersionVector& peer,
                                                                       const std::optional<DeltaCursor>& cursor,
                                                                       std::uint64_t page_limit,
                                                                       std::uint32_t page_count) = 0;
  [[nodiscard]] virtual std::expected<ApplyOutcome, StoreError> apply_changes(std::span<const Group> groups) = 0;
  [[nodiscard]] virtual std::expected<void, StoreError> merge_vector(const VersionVector& vector) = 0;
};

enum class PauseReason : std::uint8_t { ClockSkew, UpdateNeeded, Revoked, DeviceLimit, Offline, StartedOver };

struct SessionPhase {
  enum class Kind : std::uint8_t { Connecting = 0, Pending = 1, Online = 2, Syncing = 3, Paused = 4 };
  Kind kind = Kind::Connecting;
  // Syncing only.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // Paused only.
  PauseReason reason = PauseReason::Offline;
  friend bool operator==(const SessionPhase&, const SessionPhase&) = default;
};

enum class RejectedFrameKind : std::uint8_t {
  Malformed = 0,
  NotOpened = 1,
  Replayed = 2,
  UnknownEpoch = 3,
  ClockSkew = 4,
  Unexpected = 5,
  Refused = 6,
};

enum class NoticeKind : std::uint8_t { RelayError = 0, LocalFailure = 1, PeerError = 2, UntrustedHub = 3, Refusal = 4 };

enum class PairingRole : std::uint8_t { Asking, Hub };

// Why a pairing with a device ended.
enum class PairFailure : std::uint8_t {
  Rejected,
  BadSignature,
  Timeout,
  Busy,
  UpdateNeeded,
  TooManyAttempts,
  Unavailable,
  Disconnected,
};

struct SessionEvent {
  struct SendText {
    std::string text;
    friend bool operator==(const SendText&, const SendText&) = default;
  };
  struct SendFrame {
    Bytes bytes;
    friend bool operator==(const SendFrame&, const SendFrame&) = default;
  };
  struct PhaseChanged {
    SessionPhase phase;
    friend bool operator==(const PhaseChanged&, const PhaseChanged&) = default;
  };
  struct PairingUpdate {
    enum class Kind : std::uint8_t { Asking, CodeReady, Paired, Withdrawn, Failed };
    Kind kind = Kind::Failed;
    Uuid peer;
    // Asking and CodeReady.
    std::string peer_name;
    // CodeReady: this side's role and the six digits to compare.
    PairingRole role = PairingRole::Asking;
    std::string code;
    // Failed. With `UpdateNeeded`, `hub_update` says the hub is the one to update.
    PairFailure reason = PairFailure::Disconnected;
    bool hub_update = false;
    friend bool operator==(const PairingUpdate&, const PairingUpdate&) = default;
  };
  struct HubTransferUpdate {
    // 0 asked, 1 asked of us, 2 settled, 3 ended.
    std::uint8_t kind = 0;
    Uuid device;
    std::string name;
    // For kind 3: 0 refused, 1 no answer, 2 the hub went away, 3 busy.
    std::uint8_t cause = 0;
    friend bool operator==(const HubTransferUpdate&, const HubTransferUpdate&) = default;
  };
  struct StartedOverNotice {
    StartedOver record;
    std::optional<std::string> by_name;
    friend bool operator==(const StartedOverNotice&, const StartedOverNotice&) = default;
  };
  struct ChangesApplied {
    ApplyOutcome report;
    friend bool operator==(const ChangesApplied&, const ChangesApplied&) = default;
  };
  struct Directory {
    std::optional<Uuid> hub;
    std::vector<DeviceInfo> devices;
    std::vector<Uuid> online;
    friend bool operator==(const Directory&, const Directory&) = default;
  };
  struct Notice {
    NoticeKind kind = NoticeKind::LocalFailure;
    std::string detail;
    // The peer of kind 2 and the hub of kind 3.
    Uuid device;
    WireErrorCode code = WireErrorCode::unknown;
    friend bool operator==(const Notice&, const Notice&) = default;
  };
  struct FrameRejected {
    Uuid peer;
    RejectedFrameKind reason = RejectedFrameKind::Malformed;
    friend bool operator==(const FrameRejected&, const FrameRejected&) = default;
  };
  struct PeerHello {
    Uuid peer;
    std::string app;
    std::string platform;
    friend bool operator==(const PeerHello&, const PeerHello&) = default;
  };
  struct PeerAcked {
    Uuid peer;
    friend bool operator==(const PeerAcked&, const PeerAcked&) = default;
  };
  struct ClockOffset {
    std::int64_t offset = 0;
    friend bool operator==(const ClockOffset&, const ClockOffset&) = default;
  };
  struct KeyEpoch {
    bool has_key = false;
    std::uint32_t epoch = 0;
    friend bool operator==(const KeyEpoch&, const KeyEpoch&) = default;
  };
  struct UpdateFrom {
    std::optional<Uuid> device;
    friend bool operator==(const UpdateFrom&, const UpdateFrom&) = default;
  };

  // The index is the event's tag.
  std::variant<SendText, SendFrame, PhaseChanged, PairingUpdate, HubTransferUpdate, StartedOverNotice, ChangesApplied,
               Directory, Notice, FrameRejected, PeerHello, PeerAcked, ClockOffset, KeyEpoch, UpdateFrom>
      body;
  friend bool operator==(const SessionEvent&, const SessionEvent&) = default;
};

struct ClientRequest {
  struct PairNow {};
  struct ApproveDevice {
    Uuid device;
  };
  struct RejectDevice {
    Uuid device;
  };
  struct AskToBeHub {};
  struct AnswerHubRequest {
    bool allow = false;
  };
  struct StartOver {
    std::string token;
  };
  struct JoinAgain {};
  struct RemoveDevice {
    Uuid device;
  };
  struct SetDeviceName {
    Uuid device;
    std::string name;
  };
  struct SyncNow {};
  struct LocalChanges {};

  std::variant<PairNow, ApproveDevice, RejectDevice, AskToBeHub, AnswerHubRequest, StartOver, JoinAgain, RemoveDevice,
               SetDeviceName, SyncNow, LocalChanges>
      body;
};

struct SessionInput {
  struct Connecting {};
  struct Opened {};
  struct Text {
    std::string text;
  };
  struct Binary {
    Bytes bytes;
  };
  struct Closed {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
  };
  struct Tick {};
  struct SendMore {};

  std::variant<Connecting, Opened, Text, Binary, Closed, Tick, SendMore> body;
};

// The refusal texts of the client requests.
namespace refusal {
inline constexpr std::string_view kNoPairing = "no pairing with that device";
inline constexpr std::string_view kNotAskingHub = "only an active device other than the hub asks to be the hub";
inline constexpr std::string_view kOnlyHubHandsOver = "only the hub hands over";
inline constexpr std::string_view kNoRequest = "no request to answer";
inline constexpr std::string_view kRemovedCantStartOver = "a removed device can't start over";
inline constexpr std::string_view kOnlyHubRemoves = "only the hub removes devices";
inline constexpr std::string_view kHubHandsOverFirst = "the hub hands over before it leaves";
// No epoch is left above the newest one: a new key could not be told from an old one.
inline constexpr std::string_view kNoEpochLeft = "no key epoch is left";
inline constexpr std::string_view kOnlyPendingPairs = "only a pending device pairs";
inline constexpr std::string_view kStartedOverJoinFirst = "the account was started over: join again first";
} // namespace refusal

// How many streams of one sender the replay guard remembers: a sender starts a new stream with
// every connection and key, so a few cover the frames the relay may still hold.
inline constexpr std::size_t kGuardStreamsPerSender = 4;

// A limit counted from `start` is reached once `now` is at least `start` plus the limit.
[[nodiscard]] inline bool limit_reached(std::uint64_t now, std::uint64_t start, std::uint64_t limit) {
  return now >= start && now - start >= limit;
}

// How long a rekey offer waits for the hub's answer before it is made again.
inline constexpr std::uint64_t kRekeyAnswerLimit = 30'000;

enum class LinkState : std::uint8_t { Disconnected = 0, Dialing = 1, Open = 2, Welcomed = 3 };
enum class PeerHold : std::uint8_t { None, Outdated, UpdateNeeded, ClockSkew };

struct KeyEntry {
  LibraryKey key{};
  std::optional<std::uint64_t> retire_at;
};

struct SendState {
  std::optional<std::uint32_t> epoch;
  LibraryKey key{};
  crypto::StreamId stream{};
  std::uint64_t sequence = 0;
};

struct OutgoingStream {
  VersionVector peer_vector;
  std::optional<DeltaCursor> cursor;
  std::optional<VersionVector> covers;
  std::deque<ChangesBody> queue;
  std::uint64_t sent = 0;
  std::uint64_t remaining = 0;
  bool exhausted = false;
};

struct IncomingBatch {
  std::vector<Group> groups;
  std::uint64_t received = 0;
  std::uint64_t expected = 0;
  VersionVector received_vector;
  std::uint64_t skipped = 0;
  std::optional<crypto::StreamId> stream;
  bool broken = false;
  bool changed = false;
};

struct PeerState {
  std::optional<std::uint64_t> ack_wait;
  std::optional<OutgoingStream> stream;
  std::optional<IncomingBatch> batch;
  VersionVector known_vector;
  std::optional<std::uint64_t> last_error_at;
  std::uint32_t repulls = 0;
  std::optional<crypto::StreamId> peer_stream;
  bool greeted = false;
  bool hello_received = false;
  bool changes_pending = false;
  PeerHold hold = PeerHold::None;
  std::optional<std::uint64_t> hold_since;
};

struct HubRequestState {
  Uuid device;
  std::uint64_t at = 0;
};

// The asking side's one pairing effort with the hub.
struct PendingPairing {
  Uuid hub;
  std::string hub_name;
  // The key the relay listed for the hub when the offer went out: every later message of the
  // hub in this pairing is checked against it, and the roster pins it.
  crypto::PublicKey hub_key{};
  crypto::HandshakeParty own;
  crypto::Digest commitment{};
  // Held until the hub's accept is handled.
  std::optional<crypto::EphemeralKey> ephemeral;
  std::uint64_t first_attempt = 0;
  std::uint64_t sent = 0;
  std::optional<crypto::ExchangeKey> pair_key;
};

// The hub's one pairing in progress.
struct PairingSlot {
  enum class State : std::uint8_t { AwaitingReveal, Failed };
  State state = State::AwaitingReveal;
  Uuid device;
  crypto::PublicKey device_key{};
  crypto::Digest commitment{};
  std::optional<crypto::EphemeralKey> ephemeral;
  crypto::PublicKey ephemeral_public{};
  std::uint64_t started = 0;
  // Present once the reveal checked out: the code is shown and the person decides.
  std::optional<crypto::ExchangeKey> pair_key;
};

struct PairAttempt {
  std::uint64_t at = 0;
  PairingRole role = PairingRole::Asking;
  Uuid device;
};

struct PendingRekey {
  Uuid hub;
  crypto::PublicKey hub_key{};
  crypto::HandshakeParty own;
  std::uint64_t started = 0;
  // Held until the hub's accept is handled; the rekey key is there from then on.
  std::optional<crypto::EphemeralKey> ephemeral;
  std::optional<crypto::ExchangeKey> rekey_key;
};

class SyncSession {
public:
  SyncSession(SessionConfig config, crypto::RandomSource& random);

  // Every input but a client request.
  [[nodiscard]] std::vector<SessionEvent> handle_event(SessionStore& store, std::uint64_t now,
                                                       const SessionInput& input) noexcept;
  [[nodiscard]] std::vector<SessionEvent> handle_request(SessionStore& store, std::uint64_t now,
                                                         const ClientRequest& request) noexcept;

  [[nodiscard]] bool is_syncing() const;
  [[nodiscard]] unsigned device_count() const;

  // Read-only views for the service and tests.
  [[nodiscard]] LinkState link() const { return link_; }
  [[nodiscard]] const std::map<std::uint32_t, KeyEntry>& keys() const { return keys_; }
  [[nodiscard]] const SendState& send_state() const { return send_; }
  [[nodiscard]] const LibraryState& library() const { return library_; }
  [[nodiscard]] const std::optional<Uuid>& hub() const { return hub_; }
  [[nodiscard]] const std::map<Uuid, PeerState>& peers() const { return peers_; }
  [[nodiscard]] std::uint32_t announced_epoch() const { return epoch_; }
  [[nodiscard]] bool clock_skew() const { return clock_skew_; }
  [[nodiscard]] bool pairing_pending() const { return pairing_.has_value(); }
  [[nodiscard]] const std::optional<PairingSlot>& pairing_slot() const { return slot_; }
  [[nodiscard]] bool rekey_pending() const { return rekey_.has_value(); }

private:
  struct GuardEntry {
    crypto::StreamId stream{};
    std::uint64_t sequence = 0;
    std::uint64_t used = 0;
  };
  struct SeededHash {
    std::uint64_t seed;
    std::size_t operator()(const Uuid& id) const noexcept;
  };

  void run_input(const SessionInput& input);
  void run_request(const ClientRequest& request);
  std::vector<SessionEvent> finish_step();

  // Relay side.
  void on_opened();
  void on_text(std::string_view text);
  void on_challenge(const Control::Challenge& challenge);
  void on_welcome(const Control::Welcome& welcome);
  void on_presence(const Control::Presence& presence);
  void on_device(const DeviceInfo& record);
  void on_error(const Control::Error& error);
  void on_undeliverable(const Uuid& to);
  void on_closed(const SessionInput::Closed& closed);
  void on_tick();
  void device_went_offline(const Uuid& device);
  void reset_connection();
  void removal();
  void clock_check(std::uint64_t relay_time);
  void drop_exchanges();
  void choose_send_key(bool fresh = false);
  // False (with a notice) when the store refused it.
  bool save_library();
  void queue_directory();
  void apply_account_hub(const Uuid& hub, std::uint32_t announced, bool welcome);
  void apply_started_over(const StartedOver& record, DeviceStatus status, std::uint32_t epoch, const Uuid& hub);
  void request_rekey();
  bool make_key(std::uint32_t epoch);
  bool make_key_and_announce(std::uint32_t epoch);
  void ensure_roster_holds_self();

  // Sending side.
  void send_control(Control control);
  bool send_peer_message(const Uuid& to, const SyncMessage& message);
  bool send_sealed(const crypto::FrameTarget& target, ByteView plaintext);
  void send_pair_message(const Uuid& to, const PairMessage& message);
  std::vector<Uuid> sync_partners() const;
  void greet_peers();
  void send_hello(const Uuid& peer);
  void send_pull(const Uuid& peer);
  void start_stream(const Uuid& peer, const VersionVector& from, bool only_when_something);
  std::expected<void, std::string> fill_stream(OutgoingStream& stream);
  void send_more();
  void push_local_changes();
  void send_roster(const crypto::FrameTarget& target);

  // Receiving side.
  void on_binary(ByteView frame);
  void on_sealed(const Uuid& sender, const crypto::BodyHeader& header, ByteView body);
  void on_pair(const Uuid& sender, const crypto::BodyHeader& header, ByteView body);
  bool guard_accepts(const Uuid& sender, const crypto::StreamId& stream, std::uint64_t sequence);
  // The guard for a pair message: false, with the frame reported `Replayed`, when it refuses.
  bool guard_passes(const Uuid& sender, const crypto::BodyHeader& header);
  // A pair message whose proof failed: reported `Refused` and answered bad_signature.
  void refuse_pair_message(const Uuid& sender);
  void reject(const Uuid& peer, RejectedFrameKind reason);
  void forget_peer(const Uuid& peer, bool answer);
  void on_decode_failure(const Uuid& peer, const FrameError& error);
  void on_hello(const Uuid& peer, const SyncMessage::Hello& hello);
  void on_pull(const Uuid& peer, const SyncMessage::Pull& pull);
  void on_changes(const Uuid& peer, SyncMessage::Changes&& changes);
  void on_ack(const Uuid& peer, const SyncMessage::Ack& ack);
  void on_roster(const Uuid& peer, SyncMessage::Roster&& roster);
  void on_hub_request(const Uuid& peer);
  void on_hub_answer(const Uuid& peer, bool allow);
  void on_peer_error(const Uuid& peer, WireErrorCode code);
  bool sender_is_member(const Uuid& sender) const;

  // Pairing, both sides.
  void start_pairing();
  void on_pair_offer(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::PairOffer& offer);
  void on_pair_accept(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::PairAccept& accept);
  void on_pair_reveal(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::PairReveal& reveal);
  void on_pair_key(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::PairKey& key);
  void on_pair_error(const Uuid& sender, WireErrorCode code);
  void approve_device(const Uuid& device);
  void reject_device(const Uuid& device);
  void close_slot();
  void pairing_tick();
  void pairing_device_offline(const Uuid& device);
  void pairing_device_online(const Uuid& device);
  void pairing_new_hub(const Uuid& hub);
  void pairing_reset();
  void pairing_undeliverable(const Uuid& to);
  void pairing_peer_unreadable(const Uuid& peer);
  // Drops the pending pairing, and with `TakeBack` its attempt entry while the hub's accept was not
  // handled yet.
  enum class DropAttempt : std::uint8_t { Keep, TakeBack, TakeBackAlways };
  void drop_pairing(DropAttempt attempt_entry);
  void prune_attempts();
  bool record_attempt(PairingRole role, const Uuid& device);
  void pairing_failed(PairFailure reason, const Uuid& peer, bool hub_update = false);
  void pairing_event(SessionEvent::PairingUpdate update) { emit(std::move(update)); }

  // Rekeying.
  void on_rekey_offer(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::RekeyOffer& offer);
  void on_rekey_accept(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::RekeyAccept& accept);
  void on_rekey_key(const Uuid& sender, const crypto::BodyHeader& header, const PairMessage::RekeyKey& key);
  void on_rekey_error(const Uuid& sender, WireErrorCode code);
  const RosterEntry* roster_entry(const Uuid& id) const;

  // Helpers.
  bool exchange_condition() const;
  bool sealing_held() const;
  bool is_hub() const;
  bool active_in_devices(const Uuid& id) const;
  std::string name_of(const Uuid& id) const;
  std::optional<std::uint32_t> newest_epoch() const;
  PeerState& peer(const Uuid& id) { return peers_[id]; }
  void notice(NoticeKind kind, std::string detail, const Uuid& device = {},
              WireErrorCode code = WireErrorCode::unknown);
  template <typename E> void emit(E event) { out_.push_back(SessionEvent{std::move(event)}); }
  void fill_random(std::span<std::uint8_t> out);
  crypto::EphemeralKey new_ephemeral();
  SessionPhase phase() const;

  SessionConfig config_;
  crypto::RandomSource& random_;
  // The store of the step in progress.
  SessionStore* store_ = nullptr;
  std::uint64_t now_ = 0;

  LinkState link_ = LinkState::Disconnected;
  std::optional<DeviceStatus> own_status_;
  std::optional<PauseReason> stop_;
  std::map<Uuid, DeviceInfo> devices_;
  std::set<Uuid> online_;
  std::optional<Uuid> hub_;
  std::uint32_t epoch_ = 0;
  bool clock_skew_ = false;
  bool start_over_sent_ = false;
  bool started_over_elsewhere_ = false;
  bool rejoining_ = false;
  std::optional<std::string> start_over_token_;

  LibraryState library_;
  std::map<std::uint32_t, KeyEntry> keys_;
  SendState send_;

  std::map<Uuid, PeerState> peers_;
  std::unordered_map<Uuid, std::vector<GuardEntry>, SeededHash> replay_guard_;
  std::uint64_t guard_uses_ = 0;
  std::optional<PendingRekey> rekey_;
  std::optional<PendingPairing> pairing_;
  std::optional<PairingSlot> slot_;
  std::deque<PairAttempt> pair_attempts_;
  std::optional<std::uint64_t> retry_not_before_;
  std::optional<std::uint64_t> window_start_;
  std::uint64_t next_refusal_report_ = 0;
  std::optional<HubRequestState> hub_request_out_;
  std::optional<HubRequestState> hub_request_in_;
  std::optional<Uuid> paired_awaiting_active_;
  std::optional<Uuid> awaiting_hub_answer_;

  std::vector<SessionEvent> out_;
  bool reported_ = false;
  SessionEvent::KeyEpoch last_key_epoch_;
  std::optional<Uuid> last_update_from_;
  SessionPhase last_phase_;
};

[[nodiscard]] SyncSession session_new(SessionConfig config, crypto::RandomSource& random);
[[nodiscard]] std::vector<SessionEvent> session_handle_event(SyncSession& session, SessionStore& store,
                                                             std::uint64_t now, const SessionInput& input);
[[nodiscard]] std::vector<SessionEvent> handle_client_request(SyncSession& session, SessionStore& store,
                                                              std::uint64_t now, const ClientRequest& request);
[[nodiscard]] bool is_syncing(const SyncSession& session);
[[nodiscard]] unsigned device_count(const SyncSession& session);
// The statement the hub signs for a roster message.
[[nodiscard]] Bytes roster_statement_of(const SyncMessage::Roster& roster);
// The longest prefix of whole characters of at most 128 UTF-16 code units.
[[nodiscard]] std::string clip_device_name(std::string_view name);

} // namespace tessalytack::sync
