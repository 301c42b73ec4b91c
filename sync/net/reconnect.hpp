// The reconnect task: keeps the sync client connected, one relay connection after another,
// follows the relay's close codes with back-off and jitter, hands requests to the session while
// it waits, and stops for good where the codes say so. Runs on its own strand.
#pragma once

#include "sync/net/session_connection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <functional>

namespace tessalytack::sync::net {

// `delay` × (0.5 + 0.5 × r / 65535).
[[nodiscard]] Duration backoff_jitter(Duration delay, std::uint16_t r);
// The same with r from the system's random source (0 when it fails).
[[nodiscard]] Duration backoff_jitter(Duration delay);

// Whether the request ends a back-off wait at once.
[[nodiscard]] bool wakes_client(const ClientRequest& request);

// The close-code rule: a stop, or the wait with `current_delay` adjusted and `renew` set as the
// code says.
[[nodiscard]] std::optional<StopReason> close_rule(const ConnectionEnd::Closed& end, const NetConfig& config,
                                                   bool& renew, Duration& current_delay);

using Connector = std::function<boost::asio::awaitable<ConnectionEnd>(ConnectionContext&)>;

struct ClientParts {
  NetConfig config;
  SharedSession& session;
  io::Serial serial;
  CredentialSource& credentials;
  std::shared_ptr<RequestQueue> requests;
  std::shared_ptr<EventQueue> events;
  const tessalytack::Clock& clock;
  // The relay connection; tests hand in their own.
  Connector connect = session_connection;
};

// Runs until it stops, which it reports with ConnectionStopped.
[[nodiscard]] boost::asio::awaitable<void> connection_task(ClientParts parts);

// Starts the task on a strand of `io`; the parts it borrows must outlive its ConnectionStopped.
void start_connection_task(boost::asio::any_io_executor io, ClientParts parts);

} // namespace tessalytack::sync::net
