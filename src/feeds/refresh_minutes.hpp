// How often the followed feeds are fetched, from the library's settings. The caller holds the
// connection lock.
#pragma once

#include "db/connection.hpp"

#include <cstdint>

namespace tessalytack::feeds {

inline constexpr std::uint32_t kDefaultRefreshMinutes = 60;

// The stored unsigned 32-bit decimal number (an optional leading "+", then digits only); 60 when
// the setting is missing, cannot be read or holds anything else. Never fails.
[[nodiscard]] std::uint32_t read_feeds_refresh_minutes(db::Connection& connection);

} // namespace tessalytack::feeds
