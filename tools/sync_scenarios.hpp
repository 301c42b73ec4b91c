// The named runs of sync-sim: pairing a device, removing one, handing the hub role over,
// starting the account over, and a second removal during the first one's rekeying, each over
// real libraries through the in-process relay. Test thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tessalytack::sync::testing {

// Prints what matters as it happens; 0 when the run ended as it should, 1 when it did not, 2 for
// a name that is no scenario.
[[nodiscard]] int run_scenario(std::string_view name, std::uint64_t seed, const std::filesystem::path& folder);

} // namespace tessalytack::sync::testing
