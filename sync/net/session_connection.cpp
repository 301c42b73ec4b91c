/*
 * Carries one relay connection from the sign-in token to its end, which comes back as a
 * ConnectionEnd. session_connection gets the token and builds the request; open_and_run looks up
 * the host, connects, adds TLS where asked and upgrades, with each network wait under bounded.
 * OpenConnection then loops on the strand, taking turns between messages, requests, ticks and
 * pings. All but the ping become a StepInput for run_session_step, which runs the session on the
 * serial and posts the result back; take_result writes what it asks for. A ring of the doorbell
 * only means: look again.
 */
#include "sync/net/session_connection.hpp"

#include "sync/net/relay_request.hpp"
#include "sync/protocol/control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

namespace tessalytack::sync::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kLargestMessage = 1'048'640;
constexpr std::size_t kWriteBuffer = 128 * 1024;
constexpr std::string_view kPingText = R"({"t":"ping"})";
// Messages served in a row before the other sources get their turn, so a steady inflow cannot
// starve ticks, requests and the liveness check.
constexpr int kMessageRun = 32;

using Closed = ConnectionEnd::Closed;

ConnectionEnd failed(std::string text) { return ConnectionEnd{ConnectionEnd::Failed{std::move(text)}}; }
ConnectionEnd closed() { return ConnectionEnd{Closed{}}; }

// Waits for `operation` while watching the clock and the request channel: the step gets
// `limit`, and a sync service that lets go of the client ends it at once.
template <class T> asio::awaitable<std::variant<T, ConnectionEnd>>
bounded(ConnectionContext& context, asio::awaitable<T> operation, std::string_view step) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Counts on the system's steady clock, not the doorbell's, so moving a fake clock does not end
  // the step.
  timer.expires_after(context.config.open_step_timeout);
  auto expired = [&]() -> asio::awaitable<void> {
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  };
  auto released = [&]() -> asio::awaitable<void> {
    // closed turns true only when the queue is empty too, so a request sent just before the close
    // lets the step go on until it is done or out of time.
    while (!context.requests.closed())
      co_await context.bell.wait(std::nullopt);
  };
  // The first to finish cancels the other two, and the index names it: 0 the operation, 1 the
  // timer, 2 the closed queue. The closures above must live until this is over, as the coroutines
  // read their captures from them.
  auto outcome = co_await (std::move(operation) || expired() || released());
  if (outcome.index() == 0)
    co_return std::get<0>(std::move(outcome));
  if (outcome.index() == 2)
    co_return ConnectionEnd{ConnectionEnd::Shutdown{}};
  co_return failed(std::string(step) + " timed out");
}

// The state of the one read that may be outstanding.
struct Reader {
  beast::flat_buffer buffer;
  // Set from start_read until its handler has run; the object may not go while it is set.
  bool busy = false;
  bool ready = false;
  bool text = false;
  error_code error;
};

// Serves one upgraded connection, plain or TLS. The loop awaits one write before it starts the
// next, and at most one read is in flight, which is all Beast allows on a stream. The read's
// handler holds this, so run ends with release.
template <class Ws> class OpenConnection {
public:
  OpenConnection(ConnectionContext& context, Ws& ws) : c_(context), ws_(ws) {}

  asio::awaitable<ConnectionEnd> run() {
    // Ping, pong and close frames count as signs of life too. Beast calls this only while a read
    // is going on.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    std::optional<ConnectionEnd> ended = co_await serve();
    co_await release();
    co_return std::move(*ended);
  }

private:
  // The loop, until the connection ends.
  asio::awaitable<std::optional<ConnectionEnd>> serve() {
    const tessalytack::Clock& clock = c_.bell.clock();
    // Step inputs are named before they are awaited on: GCC 12 destroys a temporary of a co_await
    // expression twice.
    StepInput open_input{SessionInput{SessionInput::Opened{}}};
    // Comes before the first read, so the session knows of the open before any message reaches it.
    if (!co_await step(std::move(open_input)))
      co_return closed();
    // last_heard_ starts at the clock's zero, which the first liveness check could take for a long
    // silence.
    heard();
    start_read();
    SteadyTime next_tick = clock.steady_now();
    // The first ping goes out one whole period after the open.
    SteadyTime next_ping = next_tick + c_.config.ping_interval;
    int run = 0;
    for (;;) {
      // After 32 messages in a row the loop falls through once to the other sources. If one of
      // them has work, the next 32 may follow it; if none has, the branch near the end takes the
      // message.
      if (reader_.ready && run < kMessageRun) {
        ++run;
        if (auto end = co_await on_message())
          co_return end;
        continue;
      }
      run = 0;
      const SteadyTime now = clock.steady_now();
      auto next = c_.requests.try_take();
      if (next.request) {
        StepInput input{std::move(*next.request)};
        if (!co_await step(std::move(input)))
          co_return closed();
        continue;
      }
      if (next.closed) {
        co_await close_within(c_.config.open_step_timeout);
        co_return ConnectionEnd{ConnectionEnd::Shutdown{}};
      }
      if (now >= next_tick) {
        // Added to the due time, not to now: with a 1 s interval, a tick due at 0 s and reached at
        // 3 s is made up for 0, 1, 2 and 3 s. An interval of zero would keep the loop here for
        // ever.
        next_tick += c_.config.tick_interval;
        StepInput input{SessionInput{SessionInput::Tick{}}};
        if (!co_await step(std::move(input)))
          co_return closed();
        continue;
      }
      if (now >= next_ping) {
        next_ping += c_.config.ping_interval;
        // With the 30 s default the limit is 65 s. If nothing is heard after the open, the checks
        // at 30 and 60 s pass and the one at 90 s ends the connection.
        if (now - last_heard_ > liveness_timeout(c_.config)) {
          co_await close_within(std::chrono::seconds(1));
          co_return closed();
        }
        co_await send_limiter_acquire(c_.limiter, c_.bell, kPingText.size());
        if (!co_await write(kPingText, true))
          co_return closed();
        continue;
      }
      // Comes after requests, ticks and pings, so that a long sync cannot hold them up; each step
      // sets more_ anew.
      if (more_) {
        StepInput input{SessionInput{SessionInput::SendMore{}}};
        if (!co_await step(std::move(input)))
          co_return closed();
        continue;
      }
      if (reader_.ready) {
        // Nothing else is ready: the inflow goes on.
        run = 1;
        if (auto end = co_await on_message())
          co_return end;
        continue;
      }
      co_await c_.bell.wait(std::min(next_tick, next_ping));
    }
  }

  // Runs one step and writes its events; false when a write failed.
  asio::awaitable<bool> step(StepInput input, bool welcome = false) {
    StepResult result = co_await run_session_step(c_, std::move(input));
    co_return co_await take_result(result, welcome);
  }

  void heard() { last_heard_ = c_.bell.clock().steady_now(); }

  // Call only when no read is in flight. The handler runs on the strand and just notes the outcome
  // and rings; on_message does the work in the loop's turn.
  void start_read() {
    reader_.busy = true;
    ws_.async_read(reader_.buffer, [this](error_code error, std::size_t) {
      reader_.busy = false;
      reader_.ready = true;
      reader_.error = error;
      reader_.text = ws_.got_text();
      c_.bell.ring();
    });
  }

  // Handles the message that was read; an end when the connection is over.
  asio::awaitable<std::optional<ConnectionEnd>> on_message() {
    reader_.ready = false;
    // No new read starts after an error, so busy stays false and release has nothing to wait for.
    if (reader_.error) {
      if (reader_.error == websocket::error::closed) {
        heard();
        const websocket::close_reason& reason = ws_.reason();
        if (reason.code == websocket::close_code::none)
          co_return closed();
        co_return ConnectionEnd{
            Closed{static_cast<std::uint16_t>(reason.code), std::string(reason.reason.data(), reason.reason.size())}};
      }
      co_return closed();
    }
    heard();
    const auto data = reader_.buffer.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    // Copied out, because the buffer is emptied and given to the next read before the step runs.
    StepInput input = reader_.text
                          ? StepInput{SessionInput{SessionInput::Text{std::string(bytes, bytes + data.size())}}}
                          : StepInput{SessionInput{SessionInput::Binary{Bytes(bytes, bytes + data.size())}}};
    reader_.buffer.consume(reader_.buffer.size());
    // Lets the next message come in while the session works. It is at most one ahead, as the read
    // after that starts only in the next on_message.
    start_read();
    bool was_welcome = false;
    if (const auto* text = std::get_if<SessionInput>(&input))
      if (const auto* body = std::get_if<SessionInput::Text>(&text->body))
        was_welcome = is_welcome_text(body->text);
    if (!co_await step(std::move(input), was_welcome))
      co_return closed();
    co_return std::nullopt;
  }

  // Remembers what the step says and writes its events; false when a write failed.
  asio::awaitable<bool> take_result(StepResult& result, bool welcome) {
    more_ = result.more;
    // Set before the events are paid for, so this step's own messages already go at the new share.
    c_.limiter.set_devices(result.device_count, c_.bell.clock().steady_now());
    bool written = true;
    // Events are handled in the session's order, and a wait for the limiter holds back those
    // behind it, written or reported.
    for (SessionEvent& event : result.events) {
      if (auto* text = std::get_if<SessionEvent::SendText>(&event.body)) {
        // After a failed write the frames go nowhere, but what the session reports still does.
        if (written) {
          co_await send_limiter_acquire(c_.limiter, c_.bell, text->text.size());
          written = co_await write(text->text, true);
        }
      } else if (auto* frame = std::get_if<SessionEvent::SendFrame>(&event.body)) {
        if (written) {
          co_await send_limiter_acquire(c_.limiter, c_.bell, frame->bytes.size());
          written = co_await write(
              std::string_view(reinterpret_cast<const char*>(frame->bytes.data()), frame->bytes.size()), false);
        }
      } else {
        c_.events.send(ClientEvent{std::move(event)});
      }
    }
    // A welcome counts only when the session's answers to it went out.
    if (written && welcome)
      note_welcome(c_);
    co_return written;
  }

  asio::awaitable<bool> write(std::string_view bytes, bool text) {
    ws_.text(text);
    error_code error;
    co_await ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, error));
    co_return !error;
  }

  // A close message without a body, given at most `limit`.
  asio::awaitable<void> close_within(Duration limit) {
    beast::get_lowest_layer(ws_).expires_after(limit);
    error_code ignored;
    const websocket::close_reason no_body{};
    co_await ws_.async_close(no_body, asio::redirect_error(asio::use_awaitable, ignored));
  }

  // Drops the connection, once the read in flight has let go of it.
  asio::awaitable<void> release() {
    if (reader_.busy) {
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).close();
      // Closing makes the read fail, but its handler still runs later and writes to reader_
      // through this. The bell may ring for a request first, hence the loop.
      while (reader_.busy)
        co_await c_.bell.wait(std::nullopt);
    }
  }

  ConnectionContext& c_;
  Ws& ws_;
  Reader reader_;
  SteadyTime last_heard_{};
  bool more_ = false;
};

template <class Ws>
asio::awaitable<std::optional<ConnectionEnd>> upgrade(ConnectionContext& context, Ws& ws, const RelayRequest& request) {
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(context.config.open_step_timeout);
  // Beast's own idle limit and pings stay off, as serve sends the ping text and checks for silence
  // itself.
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator([&request](websocket::request_type& upgrade) {
    upgrade.set(http::field::authorization, request.authorization);
    upgrade.set(kProtoHeader, kProtoVersion);
  }));
  ws.read_message_max(kLargestMessage);
  ws.write_buffer_bytes(kWriteBuffer);
  ws.auto_fragment(false);
  const bool default_port = request.port == (request.tls ? 443 : 80);
  // The port is named only when it is not the scheme's own: with TLS, host relay on 443 gives
  // relay, on 8443 relay:8443.
  const std::string host = (request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host) +
                           (default_port ? "" : ":" + std::to_string(request.port));
  auto response = std::make_shared<websocket::response_type>();
  auto handshake = [&]() -> asio::awaitable<error_code> {
    error_code error;
    co_await ws.async_handshake(*response, host, request.target, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  };
  auto outcome = co_await bounded(context, handshake(), "the WebSocket upgrade");
  if (outcome.index() == 1)
    co_return std::get<1>(std::move(outcome));
  const error_code error = std::get<0>(outcome);
  if (!error)
    co_return std::nullopt;
  // A relay that refuses the token at the door says so as it would after the upgrade, so the
  // next attempt asks for a fresh token instead of trying the stale one for ever.
  if (response->result() == http::status::unauthorized)
    co_return ConnectionEnd{Closed{4001, std::string("the relay refused the token")}};
  co_return failed(error.message());
}

asio::awaitable<std::variant<tcp::resolver::results_type, ConnectionEnd>> resolve(ConnectionContext& context,
                                                                                  const RelayRequest& request) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto lookup = [&]() -> asio::awaitable<std::variant<tcp::resolver::results_type, ConnectionEnd>> {
    error_code error;
    auto results = co_await resolver.async_resolve(request.host, std::to_string(request.port),
                                                   asio::redirect_error(asio::use_awaitable, error));
    if (error)
      co_return failed(error.message());
    if (results.empty())
      co_return failed("could not resolve to any address");
    co_return results;
  };
  // Two layers: index 1 is the timeout or shutdown from bounded; index 0 holds lookup's own
  // variant, which may be a failure as well.
  auto outcome = co_await bounded(context, lookup(), "the name look-up");
  if (outcome.index() == 1)
    co_return std::get<1>(std::move(outcome));
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<std::optional<ConnectionEnd>> connect_tcp(ConnectionContext& context, beast::tcp_stream& stream,
                                                          const tcp::resolver::results_type& addresses) {
  auto attempt = [&]() -> asio::awaitable<error_code> {
    error_code error;
    // Tries the addresses in turn until one connects; all of them share the one time limit.
    co_await stream.async_connect(addresses, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  };
  stream.expires_after(context.config.open_step_timeout);
  auto outcome = co_await bounded(context, attempt(), "the connection");
  // Left standing, the limit would also cut off later work on this stream.
  stream.expires_never();
  if (outcome.index() == 1)
    co_return std::get<1>(std::move(outcome));
  if (const error_code error = std::get<0>(outcome))
    co_return failed(error.message());
  co_return std::nullopt;
}

asio::awaitable<ConnectionEnd> open_and_run(ConnectionContext& context, const RelayRequest& request) {
  auto addresses = co_await resolve(context, request);
  if (auto* end = std::get_if<ConnectionEnd>(&addresses))
    co_return std::move(*end);
  const auto& found = std::get<tcp::resolver::results_type>(addresses);
  auto executor = co_await asio::this_coro::executor;
  if (!request.tls) {
    websocket::stream<beast::tcp_stream> ws(executor);
    if (auto end = co_await connect_tcp(context, beast::get_lowest_layer(ws), found))
      co_return std::move(*end);
    if (auto end = co_await upgrade(context, ws, request))
      co_return std::move(*end);
    OpenConnection<decltype(ws)> open(context, ws);
    co_return co_await open.run();
  }
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(executor, context.tls);
  if (auto end = co_await connect_tcp(context, beast::get_lowest_layer(ws), found))
    co_return std::move(*end);
  auto& tls = ws.next_layer();
  // Names the host in the handshake, so that a server with several names can pick its certificate;
  // hence before async_handshake.
  if (!SSL_set_tlsext_host_name(tls.native_handle(), request.host.c_str()))
    co_return failed("the relay's host name cannot be sent");
  tls.set_verify_callback(asio::ssl::host_name_verification(request.host));
  auto shake = [&]() -> asio::awaitable<error_code> {
    error_code error;
    co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, error));
    co_return error;
  };
  beast::get_lowest_layer(ws).expires_after(context.config.open_step_timeout);
  auto outcome = co_await bounded(context, shake(), "the TLS handshake");
  beast::get_lowest_layer(ws).expires_never();
  if (outcome.index() == 1)
    co_return std::get<1>(std::move(outcome));
  if (const error_code error = std::get<0>(outcome))
    co_return failed(error.message());
  if (auto end = co_await upgrade(context, ws, request))
    co_return std::move(*end);
  OpenConnection<decltype(ws)> open(context, ws);
  co_return co_await open.run();
}

} // namespace

StepResult session_step_task(SharedSession& shared, const tessalytack::Clock& clock, const StepInput& input) {
  // Held for the whole step, so that more and device_count belong to the same state as the events.
  const std::lock_guard lock(shared.mutex);
  const std::uint64_t now = unix_millis(clock.utc_now());
  StepResult result;
  if (const auto* request = std::get_if<ClientRequest>(&input))
    result.events = handle_client_request(shared.session, shared.store, now, *request);
  else
    result.events = session_handle_event(shared.session, shared.store, now, std::get<SessionInput>(input));
  result.more = is_syncing(shared.session);
  result.device_count = device_count(shared.session);
  return result;
}

asio::awaitable<StepResult> run_session_step(ConnectionContext& context, StepInput input) {
  auto strand = co_await asio::this_coro::executor;
  // Only the session and the clock go along to the serial; the rest of the context stays with the
  // strand.
  SharedSession* shared = &context.session;
  const tessalytack::Clock* clock = &context.bell.clock();
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(StepResult)>(
      [&](auto handler) {
        context.serial.run([handler = std::move(handler), shared, clock, strand, input = std::move(input)]() mutable {
          StepResult result = session_step_task(*shared, *clock, input);
          // Resumes the coroutine on its strand. Called straight from the serial, the handler
          // could go on there and touch the reader and the limiter beside the strand.
          asio::post(strand, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Without a connection, texts and frames for the relay are dropped; the other events are moved
// out.
void forward_events_offline(std::vector<SessionEvent>& events, EventQueue& queue) {
  for (SessionEvent& event : events)
    if (!std::holds_alternative<SessionEvent::SendText>(event.body) &&
        !std::holds_alternative<SessionEvent::SendFrame>(event.body))
      queue.send(ClientEvent{std::move(event)});
}

bool is_welcome_text(std::string_view text) {
  // A cheap test first: a text without the word is not decoded, and one that merely holds it is
  // sorted out below.
  if (text.find("welcome") == std::string_view::npos)
    return false;
  auto control = decode_control(text);
  return control && std::holds_alternative<Control::Welcome>(control->body);
}

asio::awaitable<void> send_limiter_acquire(SendLimiter& limiter, Doorbell& bell, std::uint64_t length) {
  for (;;) {
    const SteadyTime now = bell.clock().steady_now();
    const Duration wait = limiter.try_acquire(length, now);
    if (wait == Duration::zero())
      co_return;
    // A ring ends the wait early and the loop asks again. The ring is used up here, which loses
    // nothing, as serve looks at reader_ and the queue before it sleeps.
    co_await bell.wait(now + std::chrono::duration_cast<SteadyTime::duration>(wait));
  }
}

void note_welcome(ConnectionContext& context) {
  context.base_delay = context.config.initial_delay;
  // A later 4001 then counts as the first again and gets its attempt with a new token.
  context.renew = false;
}

asio::awaitable<ConnectionEnd> session_connection(ConnectionContext& context) {
  auto token = co_await bounded(context, context.credentials.token(context.renew), "the sign-in token");
  if (token.index() == 1)
    co_return std::get<1>(std::move(token));
  auto& given = std::get<0>(token);
  if (!given)
    co_return failed(given.error());
  StepInput input{SessionInput{SessionInput::Connecting{}}};
  auto connecting = co_await run_session_step(context, std::move(input));
  forward_events_offline(connecting.events, context.events);
  auto request = relay_request(context.config.relay_url, *given);
  if (!request)
    co_return failed(request.error());
  // request lives in this frame until the connection has ended, so the functions below may keep
  // references to it.
  co_return co_await open_and_run(context, *request);
}

} // namespace tessalytack::sync::net
