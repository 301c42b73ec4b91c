// The start-over sign-in kept for the next sync client: handed to the client once one runs, or
// thrown away (the status then shows "stale_sign_in") once it is more than 540 seconds old. Any
// thread.
#pragma once

#include "sync_service/sync_status.hpp"

#include <chrono>

namespace tessalytack::sync_service {

// 540 seconds exactly still counts as fresh.
inline constexpr std::chrono::seconds kStartOverLifetime{540};
// When start_over looks again after keeping a sign-in: past its lifetime, so it is always gone.
inline constexpr std::chrono::seconds kStartOverFollowUp{541};

// Expires the kept sign-in, or sends it to the running client.
void hand_over_start_over(const SyncSurroundings& surroundings);

} // namespace tessalytack::sync_service
