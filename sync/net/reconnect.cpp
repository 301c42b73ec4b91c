/*
 * Keeps one client going from its first connection attempt to its final stop. connection_task
 * builds a Task on its strand and awaits run, which loops: connect, tell the session how the
 * connection ended, let close_rule choose between a stop and a delay, then serve requests in wait
 * until the deadline. base_delay and renew live in Task and carry over from one attempt to the
 * next. The request queue rings the task's doorbell while it runs.
 */
#include "sync/net/reconnect.hpp"

#include "sync/net/tls_config.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/random.h>

#include <algorithm>

namespace tessalytack::sync::net {

namespace asio = boost::asio;

// For a 10 s delay, r = 0 gives 5 s and r = 65535 the full 10 s.
Duration backoff_jitter(Duration delay, std::uint16_t r) {
  const double seconds = std::chrono::duration<double>(delay).count();
  const double factor = 0.5 + 0.5 * static_cast<double>(r) / 65535.0;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds * factor));
}

Duration backoff_jitter(Duration delay) {
  std::uint8_t bytes[2] = {0, 0};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
    bytes[0] = bytes[1] = 0;
  return backoff_jitter(delay, static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]));
}

// wait hands such a request to the session first and only then ends; the other kinds are handled
// too but leave the deadline standing.
bool wakes_client(const ClientRequest& request) {
  return std::holds_alternative<ClientRequest::PairNow>(request.body) ||
         std::holds_alternative<ClientRequest::AskToBeHub>(request.body) ||
         std::holds_alternative<ClientRequest::StartOver>(request.body) ||
         std::holds_alternative<ClientRequest::JoinAgain>(request.body) ||
         std::holds_alternative<ClientRequest::SyncNow>(request.body);
}

std::optional<StopReason> close_rule(const ConnectionEnd::Closed& end, const NetConfig& config, bool& renew,
                                     Duration& current_delay) {
  // A connection that failed or dropped without a code takes the ordinary back-off.
  if (!end.code)
    return std::nullopt;
  switch (*end.code) {
  case 4001:
    // The first 4001 asks for one more attempt with renew set; another while it is still set stops
    // the task.
    if (renew)
      return StopReason::Auth;
    renew = true;
    current_delay = config.initial_delay;
    return std::nullopt;
  case 4003:
    return StopReason::Revoked;
  case 4004:
    return StopReason::UpdateNeeded;
  case 4005:
    current_delay = config.initial_delay;
    return std::nullopt;
  case 4008:
    if (end.reason && *end.reason == "device_limit")
      return StopReason::DeviceLimit;
    // Raises short delays only: with the defaults 4 s becomes 30 s and 64 s stays.
    current_delay = std::max(current_delay, config.delay_floor);
    return std::nullopt;
  case 4009:
    return StopReason::Replaced;
  default:
    return std::nullopt;
  }
}

namespace {

struct Task {
  ClientParts parts;
  std::shared_ptr<asio::ssl::context> tls;
  SendLimiter limiter;
  Doorbell bell;
  Duration base_delay;
  bool renew = false;

  ConnectionContext context() {
    return ConnectionContext{.config = parts.config,
                             .session = parts.session,
                             .serial = parts.serial,
                             .credentials = parts.credentials,
                             .renew = renew,
                             .base_delay = base_delay,
                             .requests = *parts.requests,
                             .events = *parts.events,
                             .tls = *tls,
                             .limiter = limiter,
                             .bell = bell};
  }

  void report(auto event) { parts.events->send(ClientEvent{std::move(event)}); }

  // The wait before the next attempt; a stop when the request channel closes meanwhile.
  asio::awaitable<std::optional<StopReason>> wait(SteadyTime deadline) {
    ConnectionContext borrowed = context();
    for (;;) {
      // Requests come before the clock, so one that is queued is still handled when the deadline
      // has passed.
      auto next = parts.requests->try_take();
      if (next.request) {
        // Asked before the move below empties the request.
        const bool wakes = wakes_client(*next.request);
        StepInput input{std::move(*next.request)};
        auto result = co_await run_session_step(borrowed, std::move(input));
        forward_events_offline(result.events, *parts.events);
        if (wakes) {
          base_delay = parts.config.initial_delay;
          co_return std::nullopt;
        }
        continue;
      }
      if (next.closed)
        co_return StopReason::Shutdown;
      if (parts.clock.steady_now() >= deadline)
        co_return std::nullopt;
      // A ring does not say what it was for, so the loop looks at the queue and the clock again.
      co_await bell.wait(deadline);
    }
  }

  asio::awaitable<StopReason> run() {
    for (;;) {
      Duration current_delay = base_delay;
      ConnectionContext borrowed = context();
      ConnectionEnd end = co_await parts.connect(borrowed);
      if (std::holds_alternative<ConnectionEnd::Shutdown>(end.body))
        co_return StopReason::Shutdown;
      // Stays empty after a failure, so close_rule sees no code.
      ConnectionEnd::Closed how;
      if (auto* failure = std::get_if<ConnectionEnd::Failed>(&end.body))
        report(SessionEvent{SessionEvent::Notice{
            .kind = NoticeKind::RelayError, .detail = failure->text, .device = {}, .code = WireErrorCode::unknown}});
      else
        how = std::get<ConnectionEnd::Closed>(std::move(end.body));
      report(ConnectionClosed{how.reason, how.code});
      // Named before it is awaited on: GCC 12 destroys a temporary of a co_await expression twice.
      StepInput input{SessionInput{SessionInput::Closed{.code = how.code, .reason = how.reason}}};
      auto result = co_await run_session_step(borrowed, std::move(input));
      forward_events_offline(result.events, *parts.events);
      if (auto stop = close_rule(how, parts.config, renew, current_delay))
        co_return *stop;
      const Duration delay = backoff_jitter(current_delay);
      // For the round after this one: with the defaults 1, 2, 4 and so on to 256, then 300 s.
      base_delay = std::min(2 * base_delay, parts.config.max_delay);
      // The deadline is taken before the wait is told, so that it runs from the moment it was
      // announced.
      const SteadyTime deadline = parts.clock.steady_now() + std::chrono::duration_cast<SteadyTime::duration>(delay);
      report(RetryScheduled{delay});
      if (auto stop = co_await wait(deadline))
        co_return *stop;
    }
  }
};

} // namespace

asio::awaitable<void> connection_task(ClientParts parts) {
  auto strand = co_await asio::this_coro::executor;
  const SteadyTime now = parts.clock.steady_now();
  // parts is moved from first, so what comes from the config is filled in below from task.parts;
  // parts.clock is a reference and still names the clock.
  Task task{.parts = std::move(parts),
            .tls = nullptr,
            .limiter = SendLimiter(LimiterRates{}, now),
            .bell = Doorbell(strand, parts.clock),
            .base_delay = {},
            .renew = false};
  task.tls = tls_client_config(task.parts.config.test_authority);
  task.limiter = SendLimiter(limiter_rates(task.parts.config), now);
  task.base_delay = task.parts.config.initial_delay;
  // Requests queued earlier need no ring: the loops look at the queue before they wait.
  task.parts.requests->set_listener(task.bell.remote());
  const StopReason reason = co_await task.run();
  task.parts.requests->set_listener({});
  // Goes out last, since the owner may then drop what the task borrowed.
  task.report(ConnectionStopped{reason});
}

void start_connection_task(asio::any_io_executor io, ClientParts parts) {
  // connection_task finds this strand as its executor and gives it to the doorbell.
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, connection_task(std::move(parts)), asio::detached);
}

} // namespace tessalytack::sync::net
