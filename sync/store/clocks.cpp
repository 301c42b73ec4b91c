/*
 * Orders change clocks and keeps counters that only go up, per replica or per pair of ids.
 */
#include "sync/store/clocks.hpp"

#include <algorithm>

namespace tessalytack::sync {

bool clock_newer(const Clock& a, const Clock& b) {
  if (a.hlc != b.hlc)
    return a.hlc > b.hlc;
  return a.replica > b.replica;
}

bool vector_covers(const VersionVector& vector, const Clock& clock) {
  // One number stands for all lower ones: a vector at 7 covers counters 7 and 3, but not 8.
  return clock.counter <= vector_counter(vector, clock.replica);
}

void merge_vector_map(VersionVector& target, const VersionVector& source) {
  for (const auto& [replica, counter] : source) {
    auto& held = target[replica];
    held = std::max(held, counter);
  }
}

bool raise_seen_counter(SeenCounters& seen, const Uuid& first, const Uuid& second, std::uint64_t counter) {
  auto [at, added] = seen.try_emplace({first, second}, counter);
  if (added)
    return true;
  // An equal counter was already seen, so 5 after 5 is false.
  if (at->second >= counter)
    return false;
  at->second = counter;
  return true;
}

} // namespace tessalytack::sync
