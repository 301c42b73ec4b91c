// Change groups as another device sends them, for the benchmarks that apply batches: whole new
// bookmarks with uids "00000000-0000-4000-8000-e" and the number. The benchmark's thread.
#pragma once

#include "sync/protocol/changes.hpp"

#include <cstdint>
#include <string>

namespace tessalytack::bench {

[[nodiscard]] std::string remote_uid(std::int64_t number);
[[nodiscard]] std::string remote_url(std::int64_t number);
// Every field of a new bookmark, all with the one clock.
[[nodiscard]] sync::Group whole_remote_bookmark(std::int64_t number, const sync::Clock& clock);

} // namespace tessalytack::bench
