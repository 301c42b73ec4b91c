// How a guarded fetch failed; each caller turns it into its own outcome. Pure; any thread.
#pragma once

#include <cstdint>

namespace tessalytack::web {

enum class FetchFailure : std::uint8_t {
  // The guard refused the address, a redirect target or every resolved address.
  Refused,
  Timeout,
  // Anything else: resolution, connection, protocol or TLS errors.
  Failed,
};

} // namespace tessalytack::web
