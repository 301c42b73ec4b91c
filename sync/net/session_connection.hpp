// One relay connection: the token, the upgrade request with its two headers, TLS, the WebSocket
// limits, and the loop that carries frames between the relay and the session, with the tick, the
// ping text and the liveness check. Runs on the client's strand; session steps run on the
// blocking pool through the client's one Serial.
#pragma once

#include "io/runtime.hpp"
#include "sync/net/channels.hpp"
#include "sync/net/doorbell.hpp"
#include "sync/net/net_config.hpp"
#include "sync/net/send_limiter.hpp"
#include "sync/session/session.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::sync::net {

// The session with its store, behind the lock every step and every other user takes.
struct SharedSession {
  std::mutex mutex;
  SyncSession& session;
  SessionStore& store;
};

// The sync service's source of access tokens; `renew` asks for a fresh one because the relay
// refused the last. Completes on the caller's strand.
class CredentialSource {
public:
  virtual ~CredentialSource() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::string, std::string>> token(bool renew) = 0;
};

struct StepResult {
  std::vector<SessionEvent> events;
  bool more = false;
  unsigned device_count = 1;
};

struct ConnectionEnd {
  struct Closed {
    std::optional<std::uint16_t> code;
    std::optional<std::string> reason;
  };
  struct Failed {
    std::string text;
  };
  struct Shutdown {};
  std::variant<Closed, Failed, Shutdown> body;
};

// What a connection borrows from its reconnect task.
struct ConnectionContext {
  const NetConfig& config;
  SharedSession& session;
  io::Serial serial;
  CredentialSource& credentials;
  bool& renew;
  Duration& base_delay;
  RequestQueue& requests;
  EventQueue& events;
  boost::asio::ssl::context& tls;
  SendLimiter& limiter;
  Doorbell& bell;
};

using StepInput = std::variant<SessionInput, ClientRequest>;

// Blocking: locks the session and runs one input at the wall clock's time.
[[nodiscard]] StepResult session_step_task(SharedSession& session, const tessalytack::Clock& clock,
                                           const StepInput& input);
// The same on the blocking pool, completing back on the strand.
[[nodiscard]] boost::asio::awaitable<StepResult> run_session_step(ConnectionContext& context, StepInput input);
// Frames dropped, every other event to the sync service.
void forward_events_offline(std::vector<SessionEvent>& events, EventQueue& queue);
// True when the text holds "welcome" and reads as a welcome.
[[nodiscard]] bool is_welcome_text(std::string_view text);
// Waits on the limiter until it lets one message of `length` bytes out.
[[nodiscard]] boost::asio::awaitable<void> send_limiter_acquire(SendLimiter& limiter, Doorbell& bell,
                                                                std::uint64_t length);

// A welcome's events were written: the back-off starts over and the token counts as good.
void note_welcome(ConnectionContext& context);

// Runs one attempt, from the token to the end; never retries.
[[nodiscard]] boost::asio::awaitable<ConnectionEnd> session_connection(ConnectionContext& context);

} // namespace tessalytack::sync::net
