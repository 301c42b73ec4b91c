/*
 * Answers questions about the collection hierarchy from stored parent ids alone, in a way that
 * ends even when those ids form a loop. The upward walk in collection_ancestors is the base:
 * depth, levels and containment are read off its chain, so they treat damaged parents alike.
 * collection_tree_order works downward instead, on input indexes: it groups rows under their
 * parents, walks the groups depth first, then numbers the keyed rows in a last pass.
 */
#include "library/collections/collection_tree.hpp"

#include <algorithm>
#include <map>
#include <unordered_set>

namespace tessalytack::library {

std::vector<std::int64_t> collection_ancestors(const CollectionParentMap& parents, std::int64_t id) {
  std::vector<std::int64_t> chain;
  std::unordered_set<std::int64_t> seen;
  std::optional<std::int64_t> current = id;
  while (current) {
    const auto found = parents.find(*current);
    // The insert both tests and records the visit, so parents 1 to 2 and 2 to 1 give the chain 1,
    // 2 and stop.
    if (found == parents.end() || !seen.insert(*current).second)
      break;
    chain.push_back(*current);
    current = found->second;
  }
  return chain;
}

std::size_t collection_depth(const CollectionParentMap& parents, std::int64_t id) {
  return collection_ancestors(parents, id).size();
}

std::size_t collection_levels(const CollectionParentMap& parents, std::int64_t id) {
  std::size_t levels = 1;
  for (const auto& [other, parent] : parents) {
    const std::vector<std::int64_t> chain = collection_ancestors(parents, other);
    const auto at = std::ranges::find(chain, id);
    // The index in the chain is the distance down from `id`: in the chain 9, 5, 2, collection 2
    // sits at index 2, so it has 3 levels.
    if (at != chain.end())
      levels = std::max(levels, static_cast<std::size_t>(at - chain.begin()) + 1);
  }
  return levels;
}

bool collection_is_within(const CollectionParentMap& parents, std::int64_t id, std::int64_t other) {
  const std::vector<std::int64_t> chain = collection_ancestors(parents, other);
  return std::ranges::find(chain, id) != chain.end();
}

std::vector<TreePlace> collection_tree_order(std::span<const TreeRow> rows) {
  std::unordered_map<std::int64_t, std::size_t> index_of;
  for (std::size_t i = 0; i < rows.size(); ++i)
    index_of.emplace(rows[i].id, i);

  // Children of each row by the parent they are shown under, in input order.
  std::vector<std::vector<std::size_t>> children(rows.size());
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::optional<std::int64_t> parent = rows[i].parent_id;
    // A row that names itself is sent to the top here; otherwise it would be its own child and no
    // top row would reach it.
    const auto found = parent && *parent != rows[i].id ? index_of.find(*parent) : index_of.end();
    if (found == index_of.end())
      top.push_back(i);
    else
      children[found->second].push_back(i);
  }

  std::vector<std::size_t> order;
  order.reserve(rows.size());
  std::vector<bool> emitted(rows.size(), false);
  // An explicit stack: a damaged file may hold a chain of parents far deeper than three.
  std::vector<std::size_t> stack;
  auto walk_from = [&](std::size_t start) {
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t row = stack.back();
      stack.pop_back();
      if (emitted[row])
        continue;
      emitted[row] = true;
      order.push_back(row);
      // Pushed last to first, because the stack pops the newest: children 4 and 7 go in as 7, 4,
      // and 4 comes out with its whole subtree before 7.
      for (auto child = children[row].rbegin(); child != children[row].rend(); ++child)
        if (!emitted[*child])
          stack.push_back(*child);
    }
  };
  for (std::size_t row : top)
    walk_from(row);
  // Rows reachable only through a loop of parents.
  for (std::size_t row = 0; row < rows.size(); ++row)
    if (!emitted[row])
      walk_from(row);

  // Counted by stored parent, not by where the row is shown: a row whose parent is gone is listed
  // at the top, yet starts its own count at 0.
  std::map<std::optional<std::int64_t>, std::int64_t> next_position;
  std::vector<TreePlace> places;
  places.reserve(order.size());
  for (std::size_t row : order) {
    TreePlace place{row, std::nullopt};
    if (rows[row].has_key)
      place.position = next_position[rows[row].parent_id]++;
    places.push_back(place);
  }
  return places;
}

} // namespace tessalytack::library
