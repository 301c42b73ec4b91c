/*
 * Accepts WebSocket links and routes frames between the devices of an account. An upgrade reaches
 * State::serve, which runs one WsLink on the connection's io_context until the link ends. opened()
 * sends a challenge, sign_in() checks the signed hello and answers with a welcome, and from then
 * on on_text() takes control messages and on_binary() forwards frames. Accounts, links and the tap
 * of routed frames are shared with the admin port under State's mutex. Sends and closes are posted
 * to the receiving link's own loop, so they can be called with that mutex held.
 */
#include "tools/stand_ins/relay_stand_in.hpp"

#include "base/files.hpp"
#include "sync/crypto/handshake.hpp"
#include "sync/crypto/primitives.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/protocol/body_codec.hpp"
#include "sync/protocol/control.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace tessalytack::stand_ins {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using sync::Control;
using sync::DeviceStatus;
using sync::Uuid;

constexpr std::string_view kPingText = R"({"t":"ping"})";
constexpr std::string_view kPongText = R"({"t":"pong"})";

std::uint64_t now_millis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// One device's connection, as the relay's logic sees it.
class Link {
public:
  virtual ~Link() = default;
  // Any thread; queued behind what is being written.
  virtual void send(bool text, std::string bytes) = 0;
  // Any thread; code 0 closes without a body.
  virtual void close(std::uint16_t code, std::string reason) = 0;

  // Guarded by the relay's mutex.
  std::string account;
  // Set by sign_in and kept when signed_in is cleared, so texts_from still finds the texts of a
  // replaced link while it lives.
  Uuid device;
  // The relay clears this when it drops a link itself, on a replacement or a start over. From then
  // on the link's frames are ignored and ended() leaves the registry alone.
  bool signed_in = false;
  bool ended = false;
  sync::crypto::Key32 nonce{};
  // Each text received, with the milliseconds from the link's opening to its arrival.
  std::vector<std::pair<std::string, std::int64_t>> texts;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  // Atomic because the link's loop reads it without the mutex. While set, outgoing messages are
  // dropped and incoming ones are read but not handled; they still restart the silence timer.
  std::atomic<bool> black_holed{false};
  // While set, the link is sent noise texts as fast as it takes them.
  std::atomic<bool> flooded{false};
};

// devices is the registry and keeps revoked entries, while online holds the signed-in links by
// device. Apart from online, these fields are what save() writes and load() restores.
struct Account {
  std::map<Uuid, sync::DeviceInfo> devices;
  // None between a start over and the starter's next welcome: welcomes then name the nil id.
  std::optional<Uuid> hub;
  std::uint32_t epoch = 0;
  std::map<Uuid, std::shared_ptr<Link>> online;
  // The account's last start over, told in every welcome after it.
  std::optional<sync::StartedOver> started_over;
  // The device that started over, until its next welcome makes it the hub.
  std::optional<Uuid> starter;
};

// The bytes are those sent to the receiver, with the sender and time already in front. A frame's
// position in the tap is the number that /tap shows and /replay takes.
struct Tapped {
  std::string account;
  Uuid from;
  Uuid to;
  std::string bytes;
};

std::optional<std::string> field(const UpgradeRequest& request, std::string_view name) {
  const auto found = request.find(beast::string_view(name.data(), name.size()));
  if (found == request.end())
    return std::nullopt;
  return std::string(found->value());
}

} // namespace

struct RelayStandIn::State final : StandInUpgrader {
  explicit State(RelayOptions given) : options(std::move(given)) {}

  void serve(asio::io_context& io, PlainStream stream, UpgradeRequest request) override;
  void serve(asio::io_context& io, TlsStream stream, UpgradeRequest request) override;

  template <class Stream> void run(asio::io_context& io, Stream stream, UpgradeRequest request);

  // The token's account, or none.
  std::optional<std::string> account_of(const UpgradeRequest& request) const {
    const auto authorization = field(request, "Authorization");
    if (!authorization || !authorization->starts_with("Bearer "))
      return std::nullopt;
    return account_of_token(std::string_view(*authorization).substr(7));
  }
  // The account of a well-signed token that has not expired, or none.
  std::optional<std::string> account_of_token(std::string_view token) const {
    auto claims = read_token(token, options.secret);
    if (!claims || claims->sub.empty())
      return std::nullopt;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // An exp of 0 means no expiry. The last second still counts: a token with exp 100 is accepted
    // at 100 and refused at 101.
    if (claims->exp != 0 && claims->exp < seconds)
      return std::nullopt;
    return claims->sub;
  }

  // The account endpoint: the account's hub as the relay sees it.
  StandInReply account_answer(const StandInRequest& request);

  void opened(const std::shared_ptr<Link>& link, const UpgradeRequest& request);
  void on_text(const std::shared_ptr<Link>& link, const std::string& text);
  void on_binary(const std::shared_ptr<Link>& link, const std::string& bytes);
  void ended(const std::shared_ptr<Link>& link);

  // With the mutex held.
  void sign_in(const std::shared_ptr<Link>& link, const Control::Hello& hello);
  void from_member(const std::shared_ptr<Link>& link, Account& account, const Control& control);
  void start_over(Account& account, const Uuid& starter);
  // The text is encoded once for all links. With no exception given, every id differs from the
  // empty optional, so the whole account hears it.
  void broadcast(Account& account, const Control& control, const std::optional<Uuid>& except = std::nullopt) {
    const std::string text = sync::encode_control(control);
    for (auto& [id, link] : account.online)
      if (id != except)
        link->send(true, text);
  }
  // The receiver must be online, since at() throws otherwise; callers check first. The tap records
  // what was routed, so a frame that a black-holed link then drops is listed too.
  void deliver(const std::string& account, const Uuid& from, Account& to_account, const Uuid& to,
               const std::string& bytes) {
    to_account.online.at(to)->send(false, bytes);
    tap.push_back(Tapped{account, from, to, bytes});
  }
  std::shared_ptr<Link> find(const Uuid& device) {
    for (auto& [name, account] : accounts)
      if (auto found = account.online.find(device); found != account.online.end())
        return found->second;
    return nullptr;
  }

  // With the mutex held: the registry file after a change, read back at start.
  void save() {
    if (options.registry_file.empty())
      return;
    // The whole registry is written anew after each change. Links, the tap, kept_out and
    // revoked_at are left out, so they start empty after a restart.
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [name, account] : accounts) {
      nlohmann::json devices = nlohmann::json::array();
      for (const auto& [id, info] : account.devices)
        devices.push_back(sync::encode_control(Control{Control::Device{info}}));
      all[name] = {{"hub", account.hub ? account.hub->text() : ""},
                   {"epoch", account.epoch},
                   {"devices", devices},
                   {"starter", account.starter ? account.starter->text() : ""}};
      if (const auto& record = account.started_over)
        all[name]["started_over"] = {{"by", record->by.text()}, {"at", record->at}, {"epoch", record->epoch}};
    }
    (void)files::replace(options.registry_file, all.dump());
  }
  // A missing or unreadable file, or one that holds no JSON object, leaves the relay with no
  // accounts. Call it before the servers start, with the mutex held.
  void load() {
    if (options.registry_file.empty())
      return;
    auto text = files::read_if_exists(options.registry_file);
    if (!text || !*text)
      return;
    const auto all = nlohmann::json::parse(**text, nullptr, false);
    if (!all.is_object())
      return;
    for (const auto& [name, saved] : all.items()) {
      Account& account = accounts[name];
      if (auto hub = Uuid::parse(saved.value("hub", std::string())))
        account.hub = *hub;
      account.epoch = saved.value("epoch", std::uint32_t{0});
      if (auto starter = Uuid::parse(saved.value("starter", std::string())))
        account.starter = *starter;
      if (const auto record = saved.find("started_over"); record != saved.end() && record->is_object())
        if (auto by = Uuid::parse(record->value("by", std::string())))
          account.started_over =
              sync::StartedOver{*by, record->value("at", std::uint64_t{0}), record->value("epoch", std::uint32_t{0})};
      for (const auto& device : saved.value("devices", nlohmann::json::array())) {
        auto control = sync::decode_control(device.get<std::string>());
        // Devices are stored as encoded control messages; an entry that does not decode to a
        // Device is passed over.
        if (control && std::holds_alternative<Control::Device>(control->body)) {
          const auto& info = std::get<Control::Device>(control->body).device;
          account.devices[info.id] = info;
        }
      }
    }
  }

  RelayOptions options;
  mutable std::mutex mutex;
  std::map<std::string, Account> accounts;    // guarded by mutex
  std::vector<SeenUpgrade> upgrades;          // guarded by mutex
  std::vector<Tapped> tap;                    // guarded by mutex
  // Weak, so that the list does not keep a link alive; ended() removes the expired entries.
  std::vector<std::weak_ptr<Link>> links;     // guarded by mutex
  bool pong = true;                           // guarded by mutex
  unsigned account_status = 200;              // guarded by mutex
  std::set<Uuid> kept_out;                    // guarded by mutex
  // The length of the tap when a hub revoked the device. With 3 frames tapped it is 3, so frames
  // numbered 3 and up were routed after the revocation.
  std::map<Uuid, std::size_t> revoked_at;     // guarded by mutex
  std::chrono::milliseconds ws_ping_every{0}; // guarded by mutex
};

namespace {

// Must be owned by a shared_ptr, because the handlers capture shared_from_this() to keep the link
// alive until its loop runs dry. The private fields are used from that loop alone, hence no lock
// on them.
template <class Stream> class WsLink final : public Link, public std::enable_shared_from_this<WsLink<Stream>> {
public:
  WsLink(asio::io_context& io, Stream stream, RelayStandIn::State& state)
      : io_(io), ws_(std::move(stream)), state_(state), silence_(io), pinger_(io) {}

  // The handshake blocks, and the rest runs inside io_.run(), which returns when the read has
  // failed and the timers are cancelled. opened() may queue a challenge or a close before that;
  // both wait for the loop. A failed handshake returns before opened(), so ended() is not called
  // for it either.
  void run(UpgradeRequest request) {
    beast::error_code failed;
    ws_.read_message_max(2 * 1024 * 1024);
    ws_.accept(request, failed);
    if (failed)
      return;
    state_.opened(this->shared_from_this(), request);
    read();
    watch_silence();
    ping_later();
    io_.run();
    state_.ended(this->shared_from_this());
  }

  void send(bool text, std::string bytes) override {
    // post() never runs the handler inside the call, so a caller can hold the relay's mutex or be
    // walking the online map. It also brings the work from another thread onto the link's loop.
    asio::post(io_, [self = this->shared_from_this(), text, bytes = std::move(bytes)]() mutable {
      if (self->closing_ || self->black_holed)
        return;
      self->out_.emplace_back(text, std::move(bytes));
      // Beast allows one write at a time. If one is running, its handler calls write_next and
      // takes this message in turn.
      if (!self->writing_)
        self->write_next();
    });
  }

  void close(std::uint16_t code, std::string reason) override {
    asio::post(io_, [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->closing_)
        return;
      self->close_with_ = code == 0 ? websocket::close_reason{}
                                    : websocket::close_reason(static_cast<websocket::close_code>(code),
                                                              beast::string_view(reason.data(), reason.size()));
      // Later sends are dropped from here on, but messages already queued still go out first:
      // while a write runs, write_next sends the close once the queue is empty.
      self->closing_ = true;
      if (!self->writing_)
        self->send_close();
    });
  }

private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code failed, std::size_t) {
      if (failed) {
        // A timer whose firing is already queued cannot be cancelled; the flag keeps it from
        // arming itself again, or the link's loop would never run dry.
        self->ended_ = true;
        self->silence_.cancel();
        self->pinger_.cancel();
        return;
      }
      const bool text = self->ws_.got_text();
      std::string bytes = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // Restarted before the black-hole test, so a black-holed device that keeps talking is not
      // closed for silence.
      self->watch_silence();
      if (!self->black_holed) {
        if (text)
          self->state_.on_text(self, bytes);
        else
          self->state_.on_binary(self, bytes);
      }
      self->read();
    });
  }

  void write_next() {
    // Many small texts at a time: the link hears them faster than it can take them.
    while (out_.size() < 1000 && flooded && !closing_)
      out_.emplace_back(true, noise());
    // Every path that empties the queue ends here, which makes this the place where a close that
    // waited for the writes is sent.
    if (out_.empty()) {
      writing_ = false;
      if (closing_)
        send_close();
      return;
    }
    writing_ = true;
    ws_.text(out_.front().first);
    // The write reads straight from the front entry, so that entry is popped in the handler and
    // not before. Messages added meanwhile do not move it, as a deque keeps references valid when
    // it grows at the end.
    ws_.async_write(asio::buffer(out_.front().second),
                    [self = this->shared_from_this()](beast::error_code failed, std::size_t) {
                      self->out_.pop_front();
                      if (failed) {
                        self->out_.clear();
                        self->writing_ = false;
                        return;
                      }
                      self->write_next();
                    });
  }

  static std::string noise() { return R"({"t":"noise"})"; }

  void send_close() {
    // close() and write_next() can both arrive here, and a WebSocket close may be started once.
    if (close_sent_)
      return;
    close_sent_ = true;
    ws_.async_close(close_with_, [self = this->shared_from_this()](beast::error_code) {});
  }

  void watch_silence() {
    if (ended_)
      return;
    // Setting a new expiry cancels the wait already pending, whose handler then sees an error and
    // does nothing. Only whole messages restart the timer; a pong frame does not complete a read.
    silence_.expires_after(state_.options.silence_limit);
    silence_.async_wait([self = this->shared_from_this()](beast::error_code failed) {
      if (!failed && !self->ended_)
        self->close(1001, "silent");
    });
  }

  void ping_later() {
    std::chrono::milliseconds every;
    {
      // Held just long enough to copy the setting, and released before the timer is touched.
      const std::lock_guard lock(state_.mutex);
      every = state_.ws_ping_every;
    }
    // With pings off the timer still fires every 200 ms, so that an interval set through the admin
    // port is noticed on links that are already open.
    pinger_.expires_after(every.count() > 0 ? every : std::chrono::milliseconds(200));
    pinger_.async_wait([self = this->shared_from_this(), every](beast::error_code failed) {
      if (failed || self->ended_)
        return;
      // One ping may be outstanding at a time, so a tick that finds the last one unfinished skips
      // its turn.
      if (every.count() > 0 && !self->closing_ && !self->black_holed && !self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->pinging_ = false; });
      }
      self->ping_later();
    });
  }

  asio::io_context& io_;
  websocket::stream<Stream> ws_;
  RelayStandIn::State& state_;
  asio::steady_timer silence_;
  asio::steady_timer pinger_;
  beast::flat_buffer buffer_;
  std::deque<std::pair<bool, std::string>> out_;
  websocket::close_reason close_with_;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool pinging_ = false;
  bool ended_ = false;
};

} // namespace

void RelayStandIn::State::serve(asio::io_context& io, PlainStream stream, UpgradeRequest request) {
  run(io, std::move(stream), std::move(request));
}

void RelayStandIn::State::serve(asio::io_context& io, TlsStream stream, UpgradeRequest request) {
  run(io, std::move(stream), std::move(request));
}

template <class Stream> void RelayStandIn::State::run(asio::io_context& io, Stream stream, UpgradeRequest request) {
  {
    const std::lock_guard lock(mutex);
    // Recorded before the token is looked at, so upgrades refused at the door show up as well.
    upgrades.push_back(
        SeenUpgrade{.authorization = field(request, "Authorization"), .proto = field(request, "X-Tessaly-Proto")});
  }
  // With this option a bad token gets a plain HTTP 401 and no WebSocket. Without it the handshake
  // succeeds and opened() closes the link with 4001.
  if (options.refuse_bad_token_at_door && !account_of(request)) {
    http::response<http::string_body> refusal(http::status::unauthorized, 11);
    refusal.set(http::field::connection, "close");
    refusal.prepare_payload();
    beast::error_code ignored;
    http::write(stream, refusal, ignored);
    return;
  }
  auto link = std::make_shared<WsLink<Stream>>(io, std::move(stream), *this);
  {
    const std::lock_guard lock(mutex);
    links.push_back(link);
  }
  link->run(std::move(request));
}

StandInReply RelayStandIn::State::account_answer(const StandInRequest& request) {
  // The device endpoint speaks WebSocket, so other plain requests are told to upgrade with 426.
  if (request.method != "GET" || !request.path().ends_with("/v1/account"))
    return StandInReply{.status = 426, .body = "{}"};
  const auto authorization = request.header("authorization");
  const auto account_name = authorization && authorization->starts_with("Bearer ")
                                ? account_of_token(std::string_view(*authorization).substr(7))
                                : std::nullopt;
  if (!account_name)
    return StandInReply{.status = 401, .body = R"({"error":"unauthorized"})"};
  const std::lock_guard lock(mutex);
  // The token is checked first, so a status set by a test is seen by callers with a valid token,
  // and others still get 401.
  if (account_status != 200)
    return StandInReply{.status = account_status, .body = "{}"};
  nlohmann::json hub = nullptr;
  // find() instead of [], so that asking does not create an account. An unknown account and one
  // without a hub both answer with a null hub.
  if (auto found = accounts.find(*account_name); found != accounts.end() && found->second.hub) {
    const Account& account = found->second;
    const auto info = account.devices.find(*account.hub);
    hub = {{"id", account.hub->text()},
           {"name", info == account.devices.end() ? std::string() : info->second.name},
           {"online", account.online.contains(*account.hub)},
           {"last_seen", info == account.devices.end() ? 0 : info->second.last_seen}};
  }
  return StandInReply{.body = nlohmann::json{{"hub", hub}}.dump()};
}

void RelayStandIn::State::opened(const std::shared_ptr<Link>& link, const UpgradeRequest& request) {
  if (field(request, "X-Tessaly-Proto") != "2")
    return link->close(4004, "update_required");
  auto account = account_of(request);
  if (!account)
    return link->close(4001, "unauthorized");
  const std::lock_guard lock(mutex);
  // Set after the protocol and token checks have passed. on_text ignores control messages on a
  // link whose account is empty, which covers a refused link until its close goes out.
  link->account = *account;
  if (!sync::crypto::system_random().fill(link->nonce))
    return link->close(1011, "no random source");
  link->send(true, sync::encode_control(Control{Control::Challenge{link->nonce, now_millis()}}));
}

void RelayStandIn::State::on_text(const std::shared_ptr<Link>& link, const std::string& text) {
  const std::lock_guard lock(mutex);
  link->texts.emplace_back(
      text,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - link->opened).count());
  // Compared as exact text ahead of decoding, so pings are answered before sign-in too. With pong
  // off they are recorded and swallowed.
  if (text == kPingText) {
    if (pong)
      link->send(true, std::string(kPongText));
    return;
  }
  auto control = sync::decode_control(text);
  if (!control || link->account.empty())
    return;
  // Until the hello is accepted, other control messages are ignored without an error.
  if (!link->signed_in) {
    if (const auto* hello = std::get_if<Control::Hello>(&control->body))
      sign_in(link, *hello);
    return;
  }
  from_member(link, accounts[link->account], *control);
}

void RelayStandIn::State::sign_in(const std::shared_ptr<Link>& link, const Control::Hello& hello) {
  // The signed statement is built from the account, this link's nonce and the device id, so a
  // hello signed for another link's challenge does not verify here.
  auto statement = sync::crypto::relay_hello_statement(link->account, link->nonce, hello.device.bytes);
  if (!statement || !sync::crypto::verify_statement(hello.key, *statement, hello.sig))
    return link->close(4001, "bad_hello");
  Account& account = accounts[link->account];
  auto known = account.devices.find(hello.device);
  const bool fresh = known == account.devices.end();
  if (fresh) {
    // Revoked devices stay in the map and count towards the limit. With a limit of 3 and three
    // known devices, a fourth is closed with 4008.
    if (account.devices.size() >= options.device_limit)
      return link->close(4008, "device_limit");
    sync::DeviceInfo info{.id = hello.device,
                          .name = hello.name,
                          .key = hello.key,
                          .status = account.devices.empty() ? DeviceStatus::active : DeviceStatus::pending,
                          .last_seen = now_millis()};
    // The first device of an account is active at once and becomes its hub, as nobody else could
    // approve it. Later ones start as pending.
    if (account.devices.empty()) {
      account.hub = hello.device;
      account.epoch = 0;
    }
    known = account.devices.emplace(hello.device, info).first;
  } else if (known->second.key != hello.key) {
    return link->close(4001, "key_mismatch");
  } else if (known->second.status == DeviceStatus::revoked) {
    return link->close(4003, "revoked");
  } else if (kept_out.contains(hello.device)) {
    return link->close(4006, "wait");
  }
  known->second.last_seen = now_millis();
  // Clearing signed_in keeps the older link's ended() from telling the others that the device went
  // offline while the new link is up.
  if (auto older = account.online.find(hello.device); older != account.online.end() && older->second != link) {
    older->second->close(4009, "replaced");
    older->second->signed_in = false;
  }
  link->device = hello.device;
  link->signed_in = true;
  // The starter becomes hub before it is listed as online, so the others hear of it by this
  // broadcast and the starter from its own welcome below.
  if (account.starter == hello.device) {
    account.hub = hello.device;
    account.starter.reset();
    broadcast(account, Control{Control::Account{*account.hub, account.epoch}});
  }
  // Done before the welcome is built, so the device finds itself in the online list.
  account.online[hello.device] = link;
  Control::Welcome welcome;
  welcome.status = known->second.status;
  welcome.started_over = account.started_over;
  welcome.hub = account.hub.value_or(Uuid{});
  welcome.epoch = account.epoch;
  for (const auto& [id, info] : account.devices)
    welcome.devices.push_back(info);
  for (const auto& [id, online] : account.online)
    welcome.online.push_back(id);
  welcome.time = now_millis();
  save();
  link->send(true, sync::encode_control(Control{welcome}));
  // The others get the news by broadcast; the newcomer is left out because its welcome already
  // holds the same facts.
  broadcast(account, Control{Control::Presence{hello.device, true}}, hello.device);
  if (fresh)
    broadcast(account, Control{Control::Device{known->second}}, hello.device);
}

void RelayStandIn::State::from_member(const std::shared_ptr<Link>& link, Account& account, const Control& control) {
  // False while the account has no hub, so after a start over nobody can approve, revoke or move
  // the hub until the starter is back. Where it is true, account.hub can be dereferenced.
  const bool from_hub = account.hub == link->device;
  // The destructor saves on every way out, the early return for a stale token included. It runs
  // while on_text still holds the mutex.
  struct SaveAfter {
    State& state;
    ~SaveAfter() { state.save(); }
  } save_after{*this};
  const auto device_changed = [&](const Uuid& id) {
    broadcast(account, Control{Control::Device{account.devices[id]}});
  };
  if (const auto* approve = std::get_if<Control::Approve>(&control.body)) {
    auto target = account.devices.find(approve->device);
    if (from_hub && target != account.devices.end() && target->second.status == DeviceStatus::pending) {
      target->second.status = DeviceStatus::active;
      device_changed(approve->device);
    }
  } else if (const auto* revoke = std::get_if<Control::Revoke>(&control.body)) {
    auto target = account.devices.find(revoke->device);
    // The hub cannot revoke itself, which would leave the account with a revoked hub.
    if (from_hub && target != account.devices.end() && revoke->device != link->device) {
      // Noted under the same lock that on_binary takes, so no frame can slip in between the count
      // and the new status.
      revoked_at[revoke->device] = tap.size();
      target->second.status = DeviceStatus::revoked;
      // Sent while the device is still online and before its close, so the revoked device is told
      // as well: a link writes what was queued ahead of the close.
      device_changed(revoke->device);
      if (auto online = account.online.find(revoke->device); online != account.online.end()) {
        online->second->close(4003, "revoked");
        account.online.erase(online);
        broadcast(account, Control{Control::Presence{revoke->device, false}});
      }
    }
  } else if (const auto* set_hub = std::get_if<Control::SetHub>(&control.body)) {
    auto target = account.devices.find(set_hub->device);
    // The new hub must be active already; a pending or revoked device is passed over without an
    // answer.
    if (from_hub && target != account.devices.end() && target->second.status == DeviceStatus::active) {
      account.hub = set_hub->device;
      broadcast(account, Control{Control::Account{*account.hub, account.epoch}});
    }
  } else if (const auto* epoch = std::get_if<Control::Epoch>(&control.body)) {
    // The epoch may only rise: at 4, a message with 4 or 3 changes nothing and 6 is taken.
    if (from_hub && epoch->epoch > account.epoch) {
      account.epoch = epoch->epoch;
      broadcast(account, Control{Control::Account{*account.hub, account.epoch}});
    }
  } else if (const auto* rename = std::get_if<Control::Rename>(&control.body)) {
    auto target = account.devices.find(rename->device);
    // A device may rename itself, and the hub may rename the others.
    if ((from_hub || rename->device == link->device) && target != account.devices.end()) {
      target->second.name = rename->name;
      device_changed(rename->device);
    }
  } else if (const auto* start = std::get_if<Control::StartOver>(&control.body)) {
    // The token proves a fresh sign-in to this account, so anyone signed in may start over, a
    // device whose hub is away included; revoked ones never get this far.
    if (account_of_token(start->token) != link->account)
      return link->send(true, sync::encode_control(Control{Control::Error{"stale_sign_in"}}));
    start_over(account, link->device);
  }
}

// Every other active device waits to be paired again, revoked ones stay revoked, the key epoch
// moves on and no device is hub until the starter signs in again; every link is closed so that
// each device hears of it in its next welcome.
void RelayStandIn::State::start_over(Account& account, const Uuid& starter) {
  const std::uint64_t now = now_millis();
  // Raised before the record is made, so started_over carries the new number: at epoch 4 both end
  // up as 5.
  ++account.epoch;
  account.started_over = sync::StartedOver{starter, now, account.epoch};
  account.starter = starter;
  account.hub.reset();
  // The starter becomes active even if it was pending. The others go from active to pending, so
  // that the new hub has to approve them again.
  for (auto& [id, info] : account.devices)
    if (id == starter)
      info.status = DeviceStatus::active;
    else if (info.status == DeviceStatus::active)
      info.status = DeviceStatus::pending;
  for (auto& [id, online] : account.online) {
    // With this cleared, ended() returns early for these links, so last_seen is set here and no
    // offline messages are sent.
    online->signed_in = false;
    online->close(4005, "started_over");
    account.devices[id].last_seen = now;
  }
  account.online.clear();
}

void RelayStandIn::State::on_binary(const std::shared_ptr<Link>& link, const std::string& bytes) {
  const std::lock_guard lock(mutex);
  // A frame is one type byte, 16 bytes of target id and the payload, so 17 bytes is the shortest,
  // with an empty payload.
  if (!link->signed_in || bytes.size() < 17 || static_cast<std::uint8_t>(bytes[0]) != sync::kRelayFrameType)
    return;
  Account& account = accounts[link->account];
  // Revoking leaves signed_in set and merely queues the close, so a frame read in between is
  // stopped here. Pending devices may send.
  if (account.devices[link->device].status == DeviceStatus::revoked)
    return;
  Uuid target;
  std::copy_n(bytes.begin() + 1, 16, target.bytes.begin());
  // The forwarded frame is the type, the sender's id, the relay's time in milliseconds as 8 bytes
  // with the highest first, and the payload. A frame of 117 bytes holds 100 of payload and leaves
  // as 1 + 16 + 8 + 100 = 125. The sender id comes from the link, so a device cannot write
  // another's.
  std::string delivered(1, static_cast<char>(sync::kRelayFrameType));
  delivered.append(reinterpret_cast<const char*>(link->device.bytes.data()), 16);
  const std::uint64_t now = now_millis();
  for (int shift = 56; shift >= 0; shift -= 8)
    delivered.push_back(static_cast<char>((now >> shift) & 0xFF));
  delivered.append(bytes, 17);
  const bool everyone = std::ranges::all_of(target.bytes, [](std::uint8_t b) { return b == 0xFF; });
  if (everyone) {
    // A status set by the admin port leaves the link online, so revoked devices have to be skipped
    // here as well.
    for (const auto& [id, other] : account.online)
      if (id != link->device && account.devices[id].status != DeviceStatus::revoked)
        deliver(link->account, link->device, account, id, delivered);
    return;
  }
  // An all-zero target has no receiver; the sender gets the same kind of answer as for a device
  // that is not online.
  const bool nobody = std::ranges::all_of(target.bytes, [](std::uint8_t b) { return b == 0; });
  if (nobody || !account.online.contains(target)) {
    link->send(true, sync::encode_control(Control{Control::Undeliverable{nobody ? Uuid{} : target}}));
    return;
  }
  deliver(link->account, link->device, account, target, delivered);
}

void RelayStandIn::State::ended(const std::shared_ptr<Link>& link) {
  const std::lock_guard lock(mutex);
  link->ended = true;
  // Also sweeps out entries whose link is already gone, such as one whose handshake failed.
  std::erase_if(links, [&](const std::weak_ptr<Link>& held) {
    auto alive = held.lock();
    return !alive || alive == link;
  });
  if (!link->signed_in)
    return;
  Account& account = accounts[link->account];
  // The comparison keeps a link from removing a newer one that has taken its place.
  if (auto online = account.online.find(link->device); online != account.online.end() && online->second == link) {
    account.online.erase(online);
    account.devices[link->device].last_seen = now_millis();
    save();
    broadcast(account, Control{Control::Presence{link->device, false}});
  }
}

RelayStandIn::RelayStandIn(RelayOptions options) : state_(std::make_shared<State>(std::move(options))) {
  {
    // Loaded before the servers exist, so that the first device to connect meets the saved
    // registry.
    const std::lock_guard lock(state_->mutex);
    state_->load();
  }
  relay_ = std::make_unique<StandInServer>(
      state_->options.tls,
      [state = state_.get()](const StandInRequest& request) { return state->account_answer(request); }, state_.get(),
      state_->options.port);
  admin_ = std::make_unique<StandInServer>(StandInTls{}, [this](const StandInRequest& request) {
    nlohmann::json body = nlohmann::json::object();
    if (!request.body.empty()) {
      // An empty body counts as an empty object, which lets administer() fall back on its
      // defaults; text that does not parse is refused here.
      body = nlohmann::json::parse(request.body, nullptr, false);
      if (body.is_discarded())
        return StandInReply{.status = 400, .body = R"({"error":"the body is no JSON"})"};
    }
    auto [status, answer] = administer(request.method, request.target, body);
    return StandInReply{.status = status, .body = answer.dump()};
  });
}

RelayStandIn::~RelayStandIn() {
  // Both servers' handlers reach state_ through plain pointers, so they are let go while it still
  // exists.
  admin_.reset();
  relay_.reset();
}

std::string RelayStandIn::url() const {
  const bool tls = !state_->options.tls.certificate.empty();
  return (tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(relay_->port()) + "/";
}

std::string RelayStandIn::admin() const { return admin_->origin(); }

std::pair<unsigned, nlohmann::json> RelayStandIn::administer(std::string_view method, std::string_view target,
                                                             const nlohmann::json& body) {
  const auto device_of = [&]() -> std::optional<Uuid> {
    if (!body.contains("device") || !body["device"].is_string())
      return std::nullopt;
    auto id = Uuid::parse(body["device"].get<std::string>());
    return id ? std::optional<Uuid>(*id) : std::nullopt;
  };
  const nlohmann::json done = {{"ok", true}};
  const nlohmann::json unknown = {{"error", "no such device online"}};
  State& state = *state_;
  // Held to the end of the request. The links called below only post work to their own loops, so
  // this does not wait for them; upgrades(), tapped() and the like lock the same mutex and must
  // not be called from here.
  std::unique_lock lock(state.mutex);
  if (method == "GET" && (target == "/tap" || target.starts_with("/tap?from="))) {
    // With a start, the frames from there on carry their bytes too, so that a test can try keys
    // on them.
    const bool with_bytes = target != "/tap";
    std::size_t from = 0;
    if (with_bytes) {
      const auto digits = target.substr(std::string_view("/tap?from=").size());
      // The whole text must be digits: "12x" stops before the end and is refused. With nothing
      // after "from=", the start stays 0.
      if (std::from_chars(digits.data(), digits.data() + digits.size(), from).ptr != digits.data() + digits.size())
        return {400, {{"error", "from is no count"}}};
    }
    nlohmann::json frames = nlohmann::json::array();
    for (std::size_t n = from; n < state.tap.size(); ++n) {
      const Tapped& frame = state.tap[n];
      nlohmann::json line{{"n", n}, {"from", frame.from.text()}, {"to", frame.to.text()}, {"size", frame.bytes.size()}};
      if (with_bytes)
        line["bytes"] =
            sync::base64_text(std::span(reinterpret_cast<const std::uint8_t*>(frame.bytes.data()), frame.bytes.size()));
      frames.push_back(std::move(line));
    }
    return {200, frames};
  }
  if (method == "GET" && target == "/upgrades") {
    nlohmann::json seen = nlohmann::json::array();
    for (const SeenUpgrade& upgrade : state.upgrades)
      seen.push_back({{"authorization", upgrade.authorization.value_or("")}, {"proto", upgrade.proto.value_or("")}});
    return {200, seen};
  }
  if (method != "POST")
    return {404, {{"error", "unknown request"}}};
  if (target == "/pings") {
    state.pong = body.value("pong", state.pong);
    state.ws_ping_every = std::chrono::milliseconds(body.value("ws_ping_ms", state.ws_ping_every.count()));
    return {200, done};
  }
  if (target == "/replay") {
    const auto n = body.value("n", std::size_t{0});
    if (n >= state.tap.size())
      return {404, {{"error", "no such frame"}}};
    // A copy, since deliver() appends to the tap and may move its elements. The replay keeps the
    // time of the first delivery and is tapped as a new frame.
    const Tapped frame = state.tap[n];
    auto& account = state.accounts[frame.account];
    if (!account.online.contains(frame.to))
      return {404, unknown};
    state.deliver(frame.account, frame.from, account, frame.to, frame.bytes);
    return {200, done};
  }
  if (target == "/account_status") {
    state.account_status = body.value("status", 200u);
    return {200, done};
  }
  if (target == "/epoch") {
    auto& account = state.accounts[body.value("account", std::string())];
    // Unlike a hub's epoch message, this may also lower the number.
    account.epoch = body.value("epoch", account.epoch);
    if (account.hub)
      state.broadcast(account, Control{Control::Account{*account.hub, account.epoch}});
    state.save();
    return {200, done};
  }
  const auto device = device_of();
  if (!device)
    return {400, {{"error", "no device"}}};
  if (target == "/keep_out") {
    const bool on = body.value("on", true);
    if (!on) {
      state.kept_out.erase(*device);
      return {200, done};
    }
    // A kept-out device is closed with 4006 now and again whenever it signs in, until "on" is
    // false. Its registry status stays as it was.
    state.kept_out.insert(*device);
    if (auto link = state.find(*device))
      link->close(4006, "wait");
    return {200, done};
  }
  if (target == "/status") {
    auto& account = state.accounts[body.value("account", std::string())];
    auto found = account.devices.find(*device);
    const std::string status = body.value("status", std::string());
    const auto named = std::ranges::find(sync::kDeviceStatusNames, status);
    if (found == account.devices.end() || named == sync::kDeviceStatusNames.end())
      return {404, {{"error", "no such device or status"}}};
    // The position in the list of names is used as the enum's value, so the names must stand in
    // the order of DeviceStatus.
    found->second.status = static_cast<DeviceStatus>(named - sync::kDeviceStatusNames.begin());
    state.save();
    state.broadcast(account, Control{Control::Device{found->second}});
    return {200, done};
  }
  auto link = state.find(*device);
  if (!link)
    return {404, unknown};
  if (target == "/close") {
    link->close(body.value("code", std::uint16_t{1000}), body.value("reason", std::string()));
    return {200, done};
  }
  if (target == "/black_hole") {
    link->black_holed = body.value("on", true);
    return {200, done};
  }
  if (target == "/flood") {
    link->flooded = body.value("on", true);
    // An idle link has no write whose end would start the flood, so one text is sent to set it
    // off. write_next then refills the queue up to 1000 texts while the flag is set.
    if (link->flooded)
      link->send(true, "{\"t\":\"noise\"}");
    return {200, done};
  }
  if (target == "/send") {
    // Without a text, a binary message of that many zero bytes is sent as it is, with no relay
    // header and no entry in the tap.
    if (body.contains("text"))
      link->send(true, body["text"].get<std::string>());
    else
      link->send(false, std::string(body.value("binary_size", std::size_t{0}), '\0'));
    return {200, done};
  }
  return {404, {{"error", "unknown request"}}};
}

std::vector<SeenUpgrade> RelayStandIn::upgrades() const {
  const std::lock_guard lock(state_->mutex);
  return state_->upgrades;
}

std::vector<RoutedFrame> RelayStandIn::tapped() const {
  const std::lock_guard lock(state_->mutex);
  std::vector<RoutedFrame> out;
  for (const Tapped& frame : state_->tap)
    out.push_back(RoutedFrame{frame.from.text(), frame.to.text(), frame.bytes});
  return out;
}

// None for an id that does not parse and for a device no hub has revoked. A status set through the
// admin port leaves no count.
std::optional<std::size_t> RelayStandIn::tapped_before_revoke(std::string_view device) const {
  const auto id = Uuid::parse(device);
  const std::lock_guard lock(state_->mutex);
  if (!id)
    return std::nullopt;
  const auto found = state_->revoked_at.find(*id);
  return found == state_->revoked_at.end() ? std::nullopt : std::optional(found->second);
}

std::vector<std::pair<std::string, std::int64_t>> RelayStandIn::texts_from(std::string_view device) const {
  const std::lock_guard lock(state_->mutex);
  std::vector<std::pair<std::string, std::int64_t>> out;
  // Covers links that still live, in the order they were opened; texts of a link that has ended
  // are gone.
  for (const auto& held : state_->links)
    if (auto link = held.lock(); link && link->device.text() == device)
      out.insert(out.end(), link->texts.begin(), link->texts.end());
  return out;
}

} // namespace tessalytack::stand_ins
