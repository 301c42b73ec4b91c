// The order of clocks and the version-vector operations of the sync store, in memory: which of
// two changes is later, whether a vector already holds a change, raising one vector to another,
// and the per-sender seen counters of the replay guard. Any thread; the values are not shared.
#pragma once

#include "sync/protocol/changes.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstdint>
#include <map>
#include <utility>

namespace tessalytack::sync {

// True when `a` is later: the larger hlc (unsigned), then the larger replica bytes. Counters
// take no part, so clocks differing only there are equally late and neither wins.
bool clock_newer(const Clock& a, const Clock& b);

// True when the vector already holds the change that carries `clock`.
bool vector_covers(const VersionVector& vector, const Clock& clock);

// Raises every counter of `target` to at least the source's.
void merge_vector_map(VersionVector& target, const VersionVector& source);

// Per (sender, stream), the highest counter seen.
using SeenCounters = std::map<std::pair<Uuid, Uuid>, std::uint64_t>;

// True, and `counter` kept, when it is higher than the one seen for the pair (or none was).
bool raise_seen_counter(SeenCounters& seen, const Uuid& first, const Uuid& second, std::uint64_t counter);

} // namespace tessalytack::sync
