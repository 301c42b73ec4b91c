// A generated library made ready to sync: uuid uids on every record, tag names in the form the
// program stores them, tag links, and sync turned on with the baseline stamped. The benchmark's thread.
#pragma once

#include "db/connection.hpp"
#include "sync/protocol/uuid.hpp"

#include <cstddef>

namespace tessalytack::bench {

// Uids "00000000-0000-4000-8000-" and c, a or b with the row id; `links` links of bookmark i to
// tag 1 + i mod the tag count (none when 0).
void make_synced(db::Connection& connection, std::size_t links, const sync::Uuid& replica);

} // namespace tessalytack::bench
