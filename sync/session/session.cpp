/*
 * Runs one device's sync session as a state machine that does no network work itself: each input
 * or request changes state and queues events, and finish_step hands those back to the caller. A
 * connection goes from Dialing to Open, where the relay's challenge is answered with a signed
 * hello, and then to Welcomed, where devices exchange frames. Library keys are held by epoch, and
 * the hub makes new ones when the account's epoch calls for it. The announced epoch must be stored
 * before a sending key is chosen, since the choice depends on it. The store is usable only while a
 * step runs.
 */
#include "sync/session/session.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace tessalytack::sync {

namespace {

// Largest clock distance to the relay that still allows exchanges; exactly 300'000 passes, 300'001
// does not.
constexpr std::uint64_t kSkewLimit = 300'000;
// How long a replaced key stays in keys_ after a newer one takes over sending.
constexpr std::uint64_t kRetireAfter = 60'000;
// Applies both to a hub request this device sent and to one it received.
constexpr std::uint64_t kHubRequestLimit = 300'000;
constexpr std::uint64_t kAckWaitLimit = 60'000;
// How long a peer stays on a clock hold before on_tick lifts it and tries a new hello.
constexpr std::uint64_t kClockSkewHold = 60'000;

// Used when random bytes cannot be had: keys and stream ids have no fallback, so the process ends
// rather than go on with predictable values.
[[noreturn]] void stop_program(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

bool reached(std::uint64_t now, std::uint64_t start, std::uint64_t limit) { return limit_reached(now, start, limit); }

// Gives a - b as a signed number, clamped at both ends. The smaller value is always taken from the
// larger, so the unsigned subtraction cannot wrap.
std::int64_t signed_difference(std::uint64_t a, std::uint64_t b) {
  constexpr auto top = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (a >= b)
    return a - b > top ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(a - b);
  // Subtracting one before the cast and one after lets a distance of 2^63 reach the minimum
  // without overflow. For a = 5 and b = 8 this is -(2) - 1 = -3.
  return b - a > top + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(b - a - 1) - 1;
}

crypto::DeviceId id_bytes(const Uuid& id) { return id.bytes; }

} // namespace

std::size_t SyncSession::SeededHash::operator()(const Uuid& id) const noexcept {
  // FNV-1a over the seed and the id: the seed keeps a sender from choosing colliding ids.
  std::uint64_t hash = 1469598103934665603ULL ^ seed;
  for (auto byte : id.bytes) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return static_cast<std::size_t>(hash);
}

// Draws the first stream id and the hash seed from the random source, so a failing source ends the
// program here already.
SyncSession::SyncSession(SessionConfig config, crypto::RandomSource& random)
    : config_(std::move(config)), random_(random) {
  fill_random(send_.stream);
  std::uint64_t seed = 0;
  std::array<std::uint8_t, 8> seed_bytes{};
  fill_random(seed_bytes);
  std::memcpy(&seed, seed_bytes.data(), seed_bytes.size());
  // The guard is replaced as a whole because its hasher carries the seed, which must be fixed
  // before the first id is stored.
  replay_guard_ = decltype(replay_guard_)(16, SeededHash{seed});
}

void SyncSession::fill_random(std::span<std::uint8_t> out) {
  if (!random_.fill(out))
    stop_program("the system random source failed");
}

crypto::EphemeralKey SyncSession::new_ephemeral() {
  auto key = crypto::x25519_generate(random_);
  if (!key)
    stop_program("the system random source failed");
  return std::move(*key);
}

// The step sees one fixed time and borrows the store until finish_step clears the pointer. Being
// noexcept, it terminates the program on an escaping exception instead of leaving a half-done step
// behind.
std::vector<SessionEvent> SyncSession::handle_event(SessionStore& store, std::uint64_t now,
                                                    const SessionInput& input) noexcept {
  store_ = &store;
  now_ = now;
  run_input(input);
  return finish_step();
}

std::vector<SessionEvent> SyncSession::handle_request(SessionStore& store, std::uint64_t now,
                                                      const ClientRequest& request) noexcept {
  store_ = &store;
  now_ = now;
  run_request(request);
  return finish_step();
}

// Binary frames and SendMore are dropped until the welcome, while Closed and Tick are taken in any
// state. Connecting moves the link only from Disconnected, so a late one cannot set back an open
// connection.
void SyncSession::run_input(const SessionInput& input) {
  std::visit(
      [&](const auto& in) {
        using T = std::decay_t<decltype(in)>;
        if constexpr (std::is_same_v<T, SessionInput::Connecting>) {
          if (link_ == LinkState::Disconnected)
            link_ = LinkState::Dialing;
        } else if constexpr (std::is_same_v<T, SessionInput::Opened>) {
          on_opened();
        } else if constexpr (std::is_same_v<T, SessionInput::Text>) {
          on_text(in.text);
        } else if constexpr (std::is_same_v<T, SessionInput::Binary>) {
          if (link_ == LinkState::Welcomed)
            on_binary(in.bytes);
        } else if constexpr (std::is_same_v<T, SessionInput::Closed>) {
          on_closed(in);
        } else if constexpr (std::is_same_v<T, SessionInput::Tick>) {
          on_tick();
        } else if constexpr (std::is_same_v<T, SessionInput::SendMore>) {
          if (link_ == LinkState::Welcomed)
            send_more();
        }
      },
      input.body);
}

// ---- helpers ----

bool SyncSession::exchange_condition() const {
  // All five must hold before data is exchanged; a known sending epoch also means that a key is
  // present.
  return link_ == LinkState::Welcomed && own_status_ == DeviceStatus::active && send_.epoch && !clock_skew_ && !stop_;
}

bool SyncSession::is_hub() const { return hub_ && *hub_ == config_.device; }

// An id that the relay has not listed counts as not active.
bool SyncSession::active_in_devices(const Uuid& id) const {
  const auto found = devices_.find(id);
  return found != devices_.end() && found->second.status == DeviceStatus::active;
}

std::string SyncSession::name_of(const Uuid& id) const {
  const auto found = devices_.find(id);
  return found == devices_.end() ? std::string() : found->second.name;
}

// keys_ is ordered by epoch, so the last entry is the newest. It need not be the sending key,
// which choose_send_key picks by epoch_.
std::optional<std::uint32_t> SyncSession::newest_epoch() const {
  if (keys_.empty())
    return std::nullopt;
  return keys_.rbegin()->first;
}

void SyncSession::notice(NoticeKind kind, std::string detail, const Uuid& device, WireErrorCode code) {
  emit(SessionEvent::Notice{kind, std::move(detail), device, code});
}

void SyncSession::send_control(Control control) { emit(SessionEvent::SendText{encode_control(control)}); }

// Carries the full list each time, not a difference, so callers update devices_ and online_ before
// calling it.
void SyncSession::queue_directory() {
  SessionEvent::Directory directory;
  directory.hub = hub_;
  for (const auto& [id, info] : devices_)
    directory.devices.push_back(info);
  directory.online.assign(online_.begin(), online_.end());
  emit(std::move(directory));
}

// Writes just the newest key; older ones live in memory and are gone after the next on_opened. On
// failure it queues a notice and returns false but leaves library_ as changed, so a caller that
// needs the old state must restore it.
bool SyncSession::save_library() {
  if (keys_.empty())
    library_.library_key.reset();
  else
    library_.library_key = EpochKey{keys_.rbegin()->second.key, keys_.rbegin()->first};
  if (auto saved = store_->save_library_state(library_); !saved) {
    notice(NoticeKind::LocalFailure, saved.error().message());
    return false;
  }
  return true;
}

// ---- relay side ----

void SyncSession::on_opened() {
  // Ends what is left of an earlier connection before the stored state is read.
  reset_connection();
  link_ = LinkState::Open;
  own_status_.reset();
  // A stop set by the last close code holds until here, so a new connection starts without it.
  stop_.reset();
  // If loading fails, the library already in memory stays in use and the steps below work from it.
  if (auto state = store_->load_library_state())
    library_ = std::move(*state);
  else
    notice(NoticeKind::LocalFailure, state.error().message());
  keys_.clear();
  if (library_.library_key)
    keys_[library_.library_key->epoch] = KeyEntry{library_.library_key->key, std::nullopt};
  hub_ = library_.hub;
  epoch_ = library_.library_key ? library_.library_key->epoch : 0;
  // Forced, so that even an unchanged key gets a new stream id and sequence 0 on the new
  // connection.
  choose_send_key(true);
}

// Drops what belongs to one connection. Keys, the device list, hub_ and the sending state stay. It
// runs on both close and open; hub requests are cleared as they are reported, so the second run
// does not report them again.
void SyncSession::reset_connection() {
  peers_.clear();
  online_.clear();
  clock_skew_ = false;
  pairing_reset();
  paired_awaiting_active_.reset();
  awaiting_hub_answer_.reset();
  if (hub_request_out_) {
    emit(SessionEvent::HubTransferUpdate{3, hub_request_out_->device, {}, 2});
    hub_request_out_.reset();
  }
  if (hub_request_in_) {
    emit(SessionEvent::HubTransferUpdate{2, hub_request_in_->device, {}, 0});
    hub_request_in_.reset();
  }
}

// Text that cannot be decoded is ignored without a notice. Challenge and Welcome count only while
// the link is Open, so a second welcome on the same connection has no effect.
void SyncSession::on_text(std::string_view text) {
  auto decoded = decode_control(text);
  if (!decoded)
    return;
  std::visit(
      [&](const auto& message) {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, Control::Challenge>) {
          if (link_ == LinkState::Open)
            on_challenge(message);
        } else if constexpr (std::is_same_v<T, Control::Welcome>) {
          if (link_ == LinkState::Open)
            on_welcome(message);
        } else if constexpr (std::is_same_v<T, Control::Presence>) {
          on_presence(message);
        } else if constexpr (std::is_same_v<T, Control::Device>) {
          on_device(message.device);
        } else if constexpr (std::is_same_v<T, Control::Account>) {
          apply_account_hub(message.hub, message.epoch, false);
        } else if constexpr (std::is_same_v<T, Control::Error>) {
          on_error(message);
        } else if constexpr (std::is_same_v<T, Control::Undeliverable>) {
          on_undeliverable(message.to);
        }
      },
      decoded->body);
}

void SyncSession::on_challenge(const Control::Challenge& challenge) {
  clock_check(challenge.time);
  // Positive when this device's clock is ahead: now 1'000 against relay time 1'400 gives -400.
  emit(SessionEvent::ClockOffset{signed_difference(now_, challenge.time)});
  auto signature =
      crypto::sign_relay_hello(config_.signing_key, config_.account, challenge.nonce, id_bytes(config_.device));
  if (!signature) {
    // An account id the statement cannot carry: no hello can be signed for it.
    notice(NoticeKind::LocalFailure, std::string(crypto::crypto_error_text(signature.error())));
    return;
  }
  // The name is clipped here as well as on a rename, so both paths send the same form.
  send_control(Control{Control::Hello{config_.device, config_.signing_key.public_key(),
                                      clip_device_name(config_.device_name), config_.app, *signature}});
}

void SyncSession::on_welcome(const Control::Welcome& welcome) {
  // Set before the calls below, since exchange_condition and clock_check look at the link state.
  link_ = LinkState::Welcomed;
  own_status_ = welcome.status;
  devices_.clear();
  for (const auto& record : welcome.devices)
    devices_[record.id] = record;
  online_ = std::set<Uuid>(welcome.online.begin(), welcome.online.end());
  start_over_sent_ = false;
  // Cleared before apply_started_over, which may set it again from this same welcome.
  started_over_elsewhere_ = false;
  if (welcome.status == DeviceStatus::active)
    rejoining_ = false;
  clock_check(welcome.time);
  // Must come before apply_account_hub: it may replace all keys with one at the welcome's epoch,
  // which the hub logic then finds already matching.
  if (welcome.started_over)
    apply_started_over(*welcome.started_over, welcome.status, welcome.epoch, welcome.hub);
  apply_account_hub(welcome.hub, welcome.epoch, true);
  queue_directory();
  // A start over asked for while not welcomed is sent last, after the flag reset above, so that
  // start_over_sent_ stays set.
  if (start_over_token_) {
    start_over_sent_ = true;
    send_control(Control{Control::StartOver{std::move(*start_over_token_)}});
    start_over_token_.reset();
  }
}

void SyncSession::on_presence(const Control::Presence& presence) {
  if (presence.device == config_.device)
    return;
  if (presence.online) {
    online_.insert(presence.device);
    queue_directory();
    // The hub greets a device that comes online, provided it is active and among the current sync
    // partners.
    if (is_hub() && active_in_devices(presence.device) && exchange_condition()) {
      const auto partners = sync_partners();
      if (std::ranges::find(partners, presence.device) != partners.end())
        send_hello(presence.device);
    }
    // The hub is back, so a key this device lacks can be asked for again.
    if (hub_ && *hub_ == presence.device)
      request_rekey();
    pairing_device_online(presence.device);
    return;
  }
  // Removed from online_ first, so that the greeting in device_went_offline no longer counts it as
  // present.
  online_.erase(presence.device);
  queue_directory();
  device_went_offline(presence.device);
}

// Dropping the peer entry discards its stream, batch and hold. An open hub request with this
// device is reported as ended, since no answer can be expected from it.
void SyncSession::device_went_offline(const Uuid& device) {
  peers_.erase(device);
  if (hub_request_out_ && hub_request_out_->device == device) {
    emit(SessionEvent::HubTransferUpdate{3, device, {}, 2});
    hub_request_out_.reset();
  }
  if (hub_request_in_ && hub_request_in_->device == device) {
    emit(SessionEvent::HubTransferUpdate{2, device, {}, 0});
    hub_request_in_.reset();
  }
  pairing_device_offline(device);
  // Losing the hub starts a new round of greetings with the devices that remain.
  if (hub_ && *hub_ == device)
    greet_peers();
}

void SyncSession::on_device(const DeviceInfo& record) {
  const auto previous = devices_.find(record.id);
  // Read before the record is overwritten below, or a change to active could not be told from a
  // repeat.
  const bool was_active = previous != devices_.end() && previous->second.status == DeviceStatus::active;
  devices_[record.id] = record;
  queue_directory();
  if (record.id == config_.device) {
    if (record.status == DeviceStatus::pending) {
      own_status_ = DeviceStatus::pending;
    } else if (record.status == DeviceStatus::active) {
      // Only the change to active acts; a repeated active record does not greet everyone again.
      // The sending key is chosen first because greeting depends on it.
      if (own_status_ != DeviceStatus::active) {
        own_status_ = DeviceStatus::active;
        rejoining_ = false;
        choose_send_key();
        request_rekey();
        greet_peers();
      }
    } else {
      removal();
    }
    return;
  }
  // The entry in devices_ stays with its revoked status, while any running exchange with the
  // device is dropped.
  if (record.status == DeviceStatus::revoked) {
    peers_.erase(record.id);
    return;
  }
  if (record.status == DeviceStatus::active && !was_active && is_hub()) {
    // A device that this hub paired becomes active for the first time here. The mark is cleared so
    // that later records do not send the roster again for it.
    if (paired_awaiting_active_ == record.id) {
      paired_awaiting_active_.reset();
      send_roster(crypto::FrameTarget::everyone());
    }
    if (online_.contains(record.id) && exchange_condition())
      send_hello(record.id);
  }
}

void SyncSession::on_error(const Control::Error& error) {
  notice(NoticeKind::RelayError, error.code);
  // After these two codes the start over is no longer expected, so a later close with 4005 must
  // not be taken as its result.
  if (error.code == "unavailable" || error.code == "stale_sign_in")
    start_over_sent_ = false;
}

// A nil id names no recipient; if a hub is known, it is treated as a message to the hub.
void SyncSession::on_undeliverable(const Uuid& to) {
  const bool nil = to == Uuid{};
  const bool to_hub = (hub_ && *hub_ == to) || (nil && hub_);
  pairing_undeliverable(to);
  // The relay could not reach a hub still listed as online, so it is handled just as if its
  // offline presence had arrived.
  if (to_hub && !is_hub() && online_.contains(*hub_)) {
    const Uuid gone = *hub_;
    online_.erase(gone);
    queue_directory();
    device_went_offline(gone);
  }
  // The peer entry and its hold are kept; just the exchange in progress is dropped, and the device
  // may be greeted again.
  if (auto found = peers_.find(to); found != peers_.end()) {
    found->second.stream.reset();
    found->second.batch.reset();
    found->second.ack_wait.reset();
    found->second.greeted = false;
  }
  if (hub_request_out_ && (nil || hub_request_out_->device == to)) {
    emit(SessionEvent::HubTransferUpdate{3, hub_request_out_->device, {}, 2});
    hub_request_out_.reset();
  }
}

// Without a close code the phase becomes Offline. A code can set a stop reason, which lasts until
// the next on_opened.
void SyncSession::on_closed(const SessionInput::Closed& closed) {
  reset_connection();
  link_ = LinkState::Disconnected;
  if (!closed.code)
    return;
  switch (*closed.code) {
  case 4003:
    removal();
    break;
  case 4004:
    stop_ = PauseReason::UpdateNeeded;
    break;
  case 4005:
    // The close answers this device's own start over. Otherwise a device that holds a library key
    // and is not rejoining concludes that another device started over.
    if (start_over_sent_)
      start_over_sent_ = false;
    else if (!rejoining_ && library_.library_key)
      started_over_elsewhere_ = true;
    break;
  case 4008:
    if (closed.reason && *closed.reason == "device_limit")
      stop_ = PauseReason::DeviceLimit;
    break;
  default:
    break;
  }
}

void SyncSession::on_tick() {
  for (auto it = keys_.begin(); it != keys_.end();) {
    // The key in use for sending is kept even if its deadline has passed.
    const bool sending = send_.epoch && *send_.epoch == it->first;
    if (!sending && it->second.retire_at && *it->second.retire_at <= now_)
      it = keys_.erase(it);
    else
      ++it;
  }
  pairing_tick();
  if (hub_request_out_ && reached(now_, hub_request_out_->at, kHubRequestLimit)) {
    emit(SessionEvent::HubTransferUpdate{3, hub_request_out_->device, {}, 1});
    hub_request_out_.reset();
  }
  if (hub_request_in_ && reached(now_, hub_request_in_->at, kHubRequestLimit)) {
    emit(SessionEvent::HubTransferUpdate{2, hub_request_in_->device, {}, 0});
    hub_request_in_.reset();
  }
  if (rekey_ && reached(now_, rekey_->started, kRekeyAnswerLimit)) {
    // Cleared first so that the call starts a new request instead of finding the old one still
    // open.
    rekey_.reset();
    request_rekey();
  }
  // Ended waits are gathered over all peers and followed by at most one push, and by none if no
  // such peer has changes pending.
  bool push = false;
  for (auto& [id, state] : peers_) {
    if (state.ack_wait && reached(now_, *state.ack_wait, kAckWaitLimit)) {
      state.ack_wait.reset();
      push = push || state.changes_pending;
    }
  }
  if (push)
    push_local_changes();
  // Ids are collected first so that hellos go out after the loop over peers_ is done. The hold is
  // lifted even when no exchange is possible now.
  std::vector<Uuid> released;
  for (auto& [id, state] : peers_) {
    if (state.hold == PeerHold::ClockSkew && state.hold_since && reached(now_, *state.hold_since, kClockSkewHold)) {
      state.hold = PeerHold::None;
      state.hold_since.reset();
      state.greeted = false;
      released.push_back(id);
    }
  }
  if (!released.empty() && exchange_condition()) {
    const auto partners = sync_partners();
    for (const auto& id : released)
      if (std::ranges::find(partners, id) != partners.end())
        send_hello(id);
  }
}

// keys_ must be emptied before save_library, which derives the stored key from it, and before
// choose_send_key, which then drops the sending key from memory.
void SyncSession::removal() {
  own_status_ = DeviceStatus::revoked;
  stop_ = PauseReason::Revoked;
  keys_.clear();
  library_.roster.reset();
  library_.library_key.reset();
  library_.hub.reset();
  save_library();
  choose_send_key();
  peers_.clear();
}

// Acts only when the skew state flips, so repeated readings do not restart exchanges. During the
// challenge the link is not yet Welcomed, and the greeting is left to the welcome.
void SyncSession::clock_check(std::uint64_t relay_time) {
  const std::uint64_t distance = now_ >= relay_time ? now_ - relay_time : relay_time - now_;
  const bool skewed = distance > kSkewLimit;
  if (skewed == clock_skew_)
    return;
  clock_skew_ = skewed;
  if (skewed)
    drop_exchanges();
  else if (link_ == LinkState::Welcomed)
    greet_peers();
}

void SyncSession::drop_exchanges() {
  for (auto& [id, state] : peers_) {
    state.stream.reset();
    state.batch.reset();
    state.ack_wait.reset();
    state.greeted = false;
  }
}

// Picks the newest key not above epoch_ and starts a new stream for it. Without fresh, an
// unchanged key keeps its stream and sequence.
void SyncSession::choose_send_key(bool fresh) {
  if (keys_.empty()) {
    // Wipes the old key along with the epoch; a session already without a key is left alone unless
    // fresh is set.
    if (send_.epoch || fresh) {
      send_.epoch.reset();
      send_.key = {};
      fill_random(send_.stream);
      send_.sequence = 0;
    }
    return;
  }
  // With keys 3, 5 and 8 and epoch_ 6, upper_bound finds 8 and the step back gives 5. With epoch_
  // 2 there is nothing below, so 3 is taken.
  auto chosen = keys_.upper_bound(epoch_);
  if (chosen == keys_.begin())
    chosen = keys_.begin();
  else
    chosen = std::prev(chosen);
  // A key replaced at the same epoch must seal from now on too: peers hold only the new one.
  if (!fresh && send_.epoch == chosen->first && send_.key == chosen->second.key)
    return;
  send_.key = chosen->second.key;
  // The sequence returns to 0 only together with a new random stream id, so numbers do not repeat
  // within a stream.
  fill_random(send_.stream);
  send_.sequence = 0;
  send_.epoch = chosen->first;
  // Older keys stay for a while so that frames already under way can still be opened. A deadline
  // set earlier is not extended.
  for (auto& [epoch, entry] : keys_)
    if (epoch < chosen->first && !entry.retire_at)
      entry.retire_at = now_ + kRetireAfter;
  // A key that returns to use must lose its old deadline, or it could expire soon after being
  // replaced again.
  chosen->second.retire_at.reset();
}

bool SyncSession::make_key(std::uint32_t epoch) {
  LibraryKey key{};
  fill_random(key);
  const auto replaced = keys_.find(epoch);
  // Keeps the whole old entry, deadline included, for the case that saving fails.
  const std::optional<KeyEntry> before =
      replaced == keys_.end() ? std::nullopt : std::optional<KeyEntry>(replaced->second);
  keys_[epoch] = KeyEntry{key, std::nullopt};
  // A key that is not on disk must not be handed out or announced: after a restart this device
  // would have lost the key every member was told to fetch. The old key stays in use.
  if (!save_library()) {
    if (before)
      keys_[epoch] = *before;
    else
      keys_.erase(epoch);
    // save_library has already put the new key into library_, so that field is derived again from
    // the restored keys_.
    if (keys_.empty())
      library_.library_key.reset();
    else
      library_.library_key = EpochKey{keys_.rbegin()->second.key, keys_.rbegin()->first};
    return false;
  }
  // Whether the new key is used for sending depends on epoch_; a caller that wants it in use at
  // once raises epoch_ first, as the removal request does.
  choose_send_key();
  return true;
}

// False means that nothing was announced, so members keep using the epoch they know.
bool SyncSession::make_key_and_announce(std::uint32_t epoch) {
  if (!make_key(epoch))
    return false;
  send_control(Control{Control::Epoch{epoch}});
  return true;
}

// Builds the wanted roster in a copy and compares it with the stored one, so an unchanged roster
// causes no write to disk.
void SyncSession::ensure_roster_holds_self() {
  Roster copy = library_.roster.value_or(Roster{});
  copy.hub = config_.device;
  roster_put(copy, RosterEntry{config_.device, config_.signing_key.public_key()});
  if (library_.roster && library_.roster->hub == config_.device &&
      roster_entries_equal(library_.roster->devices, copy.devices))
    return;
  library_.roster = std::move(copy);
  library_.hub = config_.device;
  save_library();
}

// Handles both the welcome and later account messages. Whether the hub changed is worked out
// before hub_ is overwritten, and epoch_ is set before any key is chosen or made.
void SyncSession::apply_account_hub(const Uuid& hub, std::uint32_t announced, bool welcome) {
  const bool changed = !hub_ || *hub_ != hub;
  epoch_ = announced;
  hub_ = hub;
  const bool self = hub == config_.device;
  if (changed) {
    // The old hub queues SetHub before its answer, so the change may be seen first. When this
    // device became the hub, the device it asked is remembered for the answer still to come.
    if (hub_request_out_) {
      const Uuid asked = hub_request_out_->device;
      emit(SessionEvent::HubTransferUpdate{2, asked, {}, 0});
      hub_request_out_.reset();
      if (self)
        awaiting_hub_answer_ = asked;
    }
    // Only the hub can answer such a request, so it lapses once another device takes over.
    if (!self && hub_request_in_) {
      emit(SessionEvent::HubTransferUpdate{2, hub_request_in_->device, {}, 0});
      hub_request_in_.reset();
    }
    pairing_new_hub(hub);
  }
  if (changed || welcome) {
    const bool listed = library_.roster && std::ranges::any_of(library_.roster->devices, [&](const RosterEntry& entry) {
                          return entry.id == hub;
                        });
    if (!self && library_.roster && !listed)
      notice(NoticeKind::UntrustedHub, {}, hub);
    // A hub missing from the stored roster is used for this session but not saved as the library's
    // hub.
    if ((self || listed) && library_.hub != hub) {
      library_.hub = hub;
      save_library();
    }
    // On a welcome, on_welcome queues the directory itself.
    if (!welcome)
      queue_directory();
  }
  if (own_status_ != DeviceStatus::active) {
    choose_send_key();
    return;
  }
  if (self) {
    const auto newest = newest_epoch();
    if (newest) {
      // With key 4 and 3 announced, the relay is told 4. With key 3 and 5 announced, a key for 6
      // is made, as this hub does not hold the one for 5. Equal epochs need nothing.
      if (*newest > announced)
        send_control(Control{Control::Epoch{*newest}});
      else if (*newest < announced) {
        if (announced == std::numeric_limits<std::uint32_t>::max())
          notice(NoticeKind::Refusal, std::string(refusal::kNoEpochLeft));
        else
          make_key_and_announce(announced + 1);
      }
    } else if (announced == 0) {
      // The relay already stands at epoch 0, so the first key needs no announcement.
      make_key(0);
    } else if (announced == std::numeric_limits<std::uint32_t>::max()) {
      // The relay's epoch has no successor: taking it would wrap the next key to epoch 0.
      notice(NoticeKind::Refusal, std::string(refusal::kNoEpochLeft));
    } else {
      make_key_and_announce(announced + 1);
    }
    if (changed || welcome)
      ensure_roster_holds_self();
  }
  const auto before = send_.epoch;
  choose_send_key();
  request_rekey();
  if (self && send_.epoch && (send_.epoch != before || changed) && !welcome)
    send_roster(crypto::FrameTarget::everyone());
  if (welcome || changed) {
    // A device acting as hub greets all peers anew, including those it had greeted before.
    if (self)
      for (auto& [id, state] : peers_)
        state.greeted = false;
    greet_peers();
  }
}

// Called from on_welcome before the hub is applied. It covers two cases: this device started over
// and is the hub, or another device did and the account has no hub yet.
void SyncSession::apply_started_over(const StartedOver& record, DeviceStatus, std::uint32_t epoch, const Uuid& hub) {
  const auto newest = newest_epoch();
  if (record.by == config_.device && hub == config_.device) {
    // A key at or past the recorded epoch shows the start over was already carried out, so a
    // reconnect does not replace the key again.
    if (newest && *newest >= record.epoch)
      return;
    keys_.clear();
    library_.roster.reset();
    // Set before choose_send_key below, which selects by epoch_.
    epoch_ = epoch;
    LibraryKey key{};
    fill_random(key);
    keys_[epoch] = KeyEntry{key, std::nullopt};
    save_library();
    choose_send_key();
    return;
  }
  // A stored key older than the start over belongs to the former library. The session then pauses
  // as StartedOver, unless the person has already asked to join again.
  if (record.by != config_.device && library_.library_key && library_.library_key->epoch < record.epoch &&
      hub == Uuid{} && !rejoining_) {
    started_over_elsewhere_ = true;
    std::optional<std::string> name;
    if (auto found = devices_.find(record.by); found != devices_.end())
      name = found->second.name;
    emit(SessionEvent::StartedOverNotice{record, name});
  }
}

// ---- end of step ----

SessionPhase SyncSession::phase() const {
  using Kind = SessionPhase::Kind;
  // The first condition that holds decides, so the order is a priority: a revoked device shows
  // Revoked even while it is offline.
  auto paused = [](PauseReason reason) { return SessionPhase{Kind::Paused, 0, 0, reason}; };
  if (stop_)
    return paused(*stop_);
  if (started_over_elsewhere_)
    return paused(PauseReason::StartedOver);
  if (link_ == LinkState::Dialing || link_ == LinkState::Open)
    return SessionPhase{Kind::Connecting};
  if (link_ == LinkState::Disconnected)
    return paused(PauseReason::Offline);
  const bool outdated =
      std::ranges::any_of(peers_, [](const auto& entry) { return entry.second.hold == PeerHold::Outdated; });
  // Clock skew takes precedence over an outdated peer, except on a pending device.
  if (outdated)
    return paused(own_status_ != DeviceStatus::pending && clock_skew_ ? PauseReason::ClockSkew
                                                                      : PauseReason::UpdateNeeded);
  if (own_status_ == DeviceStatus::pending)
    return SessionPhase{Kind::Pending};
  if (clock_skew_)
    return paused(PauseReason::ClockSkew);
  SessionPhase syncing{Kind::Syncing};
  bool busy = false;
  for (const auto& [id, state] : peers_) {
    if (state.batch) {
      busy = true;
      syncing.done += state.batch->received;
      // Taking the larger value keeps done from passing total: 12 received with 10 expected adds
      // 12 to both.
      syncing.total += std::max(state.batch->received, state.batch->expected);
    }
    if (state.stream) {
      busy = true;
      std::uint64_t queued = 0;
      for (const auto& body : state.stream->queue)
        queued += body.groups;
      syncing.done += state.stream->sent;
      // With 3 sent, 4 queued and 5 remaining, this adds 12 to the total and 3 to done.
      syncing.total += state.stream->sent + queued + state.stream->remaining;
    }
  }
  return busy ? syncing : SessionPhase{Kind::Online};
}

// Must end each step: it reports key epoch, update source and phase only if they changed, with the
// first step always reporting key epoch and phase. The phase is worked out last, so a step yields
// one final phase and no passing ones.
std::vector<SessionEvent> SyncSession::finish_step() {
  SessionEvent::KeyEpoch key_epoch{!keys_.empty(), newest_epoch().value_or(0)};
  if (!reported_ || key_epoch != last_key_epoch_)
    emit(key_epoch);
  last_key_epoch_ = key_epoch;
  std::optional<Uuid> update_from;
  for (const auto& [id, state] : peers_)
    if (state.hold == PeerHold::Outdated) {
      update_from = id;
      break;
    }
  if (update_from != last_update_from_)
    emit(SessionEvent::UpdateFrom{update_from});
  last_update_from_ = update_from;
  const auto now_phase = phase();
  if (!reported_ || now_phase != last_phase_)
    emit(SessionEvent::PhaseChanged{now_phase});
  last_phase_ = now_phase;
  reported_ = true;
  // The store was lent for this step alone, so the pointer must not outlive it.
  store_ = nullptr;
  std::vector<SessionEvent> events;
  // The swap empties out_, so the next step starts without old events.
  events.swap(out_);
  return events;
}

// A newest key of 4 with epoch_ 5 holds sealing back. Having no key at epoch 0 does not count
// here; exchange_condition catches that through the missing sending epoch.
bool SyncSession::sealing_held() const {
  // A newer epoch was announced, most likely for a removal: the removed device still holds every
  // key this device has, so nothing is sealed until the new key is fetched.
  return newest_epoch().value_or(0) < epoch_;
}

// Counts outgoing streams only; phase also shows Syncing for batches being received.
bool SyncSession::is_syncing() const {
  return link_ == LinkState::Welcomed && !sealing_held() &&
         std::ranges::any_of(peers_, [](const auto& entry) { return entry.second.stream.has_value(); });
}

unsigned SyncSession::device_count() const {
  // Only devices the relay lists as active share the send budget: presence of unknown or removed
  // devices must not shrink this device's share.
  unsigned others = 0;
  // The welcome's online list may contain this device, so its own id is skipped and added once at
  // the end. The result is at least 1.
  for (const auto& id : online_)
    if (id != config_.device && active_in_devices(id))
      ++others;
  return others + 1;
}

// ---- free functions ----

SyncSession session_new(SessionConfig config, crypto::RandomSource& random) {
  return SyncSession(std::move(config), random);
}

std::vector<SessionEvent> session_handle_event(SyncSession& session, SessionStore& store, std::uint64_t now,
                                               const SessionInput& input) {
  return session.handle_event(store, now, input);
}

std::vector<SessionEvent> handle_client_request(SyncSession& session, SessionStore& store, std::uint64_t now,
                                                const ClientRequest& request) {
  return session.handle_request(store, now, request);
}

bool is_syncing(const SyncSession& session) { return session.is_syncing(); }
unsigned device_count(const SyncSession& session) { return session.device_count(); }

// Entries are joined in list order, id before key, so the same devices in another order give
// different bytes.
Bytes roster_statement_of(const SyncMessage::Roster& roster) {
  Bytes entries;
  entries.reserve(roster.devices.size() * 48);
  for (const auto& entry : roster.devices) {
    entries.insert(entries.end(), entry.id.bytes.begin(), entry.id.bytes.end());
    entries.insert(entries.end(), entry.key.begin(), entry.key.end());
  }
  return crypto::roster_statement(roster.hub.bytes, roster.epoch, entries);
}

// Cuts UTF-8 text to at most 128 UTF-16 units without splitting a character. After 127 ASCII
// letters a four-byte character would make 129, so the result ends at 127.
std::string clip_device_name(std::string_view name) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    const auto lead = static_cast<unsigned char>(name[i]);
    // The length comes from the lead byte alone. A four-byte character takes a surrogate pair in
    // UTF-16 and therefore costs two units.
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t cost = length == 4 ? 2 : 1;
    // The second test drops a last character whose bytes run past the end of the name.
    if (units + cost > 128 || i + length > name.size())
      break;
    units += cost;
    i += length;
  }
  return std::string(name.substr(0, i));
}

} // namespace tessalytack::sync
