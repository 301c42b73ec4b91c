// The collection tree while changes are applied: parents that arrive after their children, the
// children and bookmarks of a collection merged or given another uid, and the repair of loops
// that concurrent moves leave. Used by the thread that holds the connection, inside the batch's
// savepoint.
#pragma once

#include "sync/apply/apply_context.hpp"
#include "sync/protocol/changes.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace tessalytack::sync {

// After the collections' field pass: each group's "parent" changes again, now final.
[[nodiscard]] std::expected<void, StoreError> retry_parents(ApplyContext& context, std::span<const Group> batch);

// Every loop in the tree loses the parent of one member, chosen alike on every device.
[[nodiscard]] std::expected<void, StoreError> repair_collection_loops(ApplyContext& context);

// The collection's bookmarks get new clocks for their collection field, values unchanged.
[[nodiscard]] std::expected<void, StoreError> restamp_collection_bookmarks(ApplyContext& context, std::int64_t row);

// The collection's children get new clocks for their parent field, values unchanged.
[[nodiscard]] std::expected<void, StoreError> restamp_collection_children(ApplyContext& context, std::int64_t row);

// The merged collection's bookmarks and children move to the survivor with new clocks.
[[nodiscard]] std::expected<void, StoreError> move_collection_contents(ApplyContext& context, std::int64_t merged,
                                                                       std::int64_t surviving);

} // namespace tessalytack::sync
