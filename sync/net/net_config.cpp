/*
 * Derives a connection's silence limit from its ping period and turns wall-clock time into
 * milliseconds.
 */
#include "sync/net/net_config.hpp"

#include <algorithm>

namespace tessalytack::sync::net {

// A 30 s ping gives 65 s, a 2 s ping 6 s.
Duration liveness_timeout(const NetConfig& config) {
  return 2 * config.ping_interval + std::min<Duration>(config.ping_interval, std::chrono::seconds(5));
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point at) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

} // namespace tessalytack::sync::net
