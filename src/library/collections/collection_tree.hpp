// The collection tree as the collections table stores it: each id with its parent id. Stored
// parents can be damaged (a parent that is gone, a collection that is its own parent, a loop), so
// every walk here stops at a missing parent and at a collection it has already met.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace tessalytack::library {

// Collections nest at most this many levels deep.
inline constexpr std::size_t kMaxCollectionDepth = 3;

// Every collection id with its stored parent id (none at the top level).
using CollectionParentMap = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;

// The chain from `id` upward: the id itself, its parent, and so on, ending at a collection
// without a parent, before a parent id that names no collection, or before a collection already
// on the chain. Empty when `id` is not in the map.
[[nodiscard]] std::vector<std::int64_t> collection_ancestors(const CollectionParentMap& parents, std::int64_t id);

// 1 for a top-level collection, 2 for its children, 3 below them; 0 for an unknown id.
[[nodiscard]] std::size_t collection_depth(const CollectionParentMap& parents, std::int64_t id);

// 1 plus the generations below `id`: 1 without children, 2 with children but no grandchildren.
[[nodiscard]] std::size_t collection_levels(const CollectionParentMap& parents, std::int64_t id);

// True when `other` is `id` itself or lies anywhere below it.
[[nodiscard]] bool collection_is_within(const CollectionParentMap& parents, std::int64_t id, std::int64_t other);

// One collection as listed in sibling order over the whole table.
struct TreeRow {
  std::int64_t id;
  std::optional<std::int64_t> parent_id; // as stored
  bool has_key;                          // has a position key
};

// Where a listed row goes: its index in the input and its rank among the keyed siblings.
struct TreePlace {
  std::size_t row;
  std::optional<std::int64_t> position;
  bool operator==(const TreePlace&) const = default;
};

// Tree order of rows given in sibling order: depth first, each parent before its children,
// siblings in input order. A row whose parent is itself or not listed counts as top level; rows
// that only a loop of parents reaches follow all others. Every row appears exactly once.
// `position` counts the keyed rows per stored parent id in that order.
[[nodiscard]] std::vector<TreePlace> collection_tree_order(std::span<const TreeRow> rows);

} // namespace tessalytack::library
