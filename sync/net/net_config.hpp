// The sync client's connection settings, which the sync service builds once per client, and the
// small time helpers the connection shares. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tessalytack::sync::net {

using Duration = std::chrono::nanoseconds;

struct NetConfig {
  // ws:// (to this machine only) or wss://.
  std::string relay_url;
  Duration initial_delay = std::chrono::seconds(1);
  Duration max_delay = std::chrono::seconds(300);
  // Least wait after a close 4008 that is not the device limit.
  Duration delay_floor = std::chrono::seconds(30);
  // Period of the ping text and of the liveness check; never zero.
  Duration ping_interval = std::chrono::seconds(30);
  // Period of the session's tick; never zero.
  Duration tick_interval = std::chrono::seconds(1);
  double messages_per_second = 15.0;
  double message_burst = 15.0;
  double bytes_per_minute = 25'165'824.0;
  double byte_burst = 8'388'608.0;
  // PEM text of an authority trusted beside the carried roots; only builds made for tests ever
  // fill it (the sync service takes it from the outside addresses).
  std::string test_authority;
  // Bounds each step of opening a connection (token, name look-up, TCP, TLS, upgrade).
  Duration open_step_timeout = std::chrono::seconds(20);
};

// 2 × ping + min(ping, 5 s): the silence after which a connection counts as dead.
[[nodiscard]] Duration liveness_timeout(const NetConfig& config);

// Milliseconds since 1970 by the wall clock; 0 before 1970.
[[nodiscard]] std::uint64_t unix_millis(std::chrono::system_clock::time_point at);

} // namespace tessalytack::sync::net
