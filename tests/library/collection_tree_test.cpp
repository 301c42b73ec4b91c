#include "library/collections/collection_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessalytack::library {
namespace {

using Ids = std::vector<std::int64_t>;

// A > B > C, D at the top, E its own parent, F and G each other's parent, H under a missing 99.
const CollectionParentMap kParents = {
    {1, std::nullopt}, {2, 1}, {3, 2}, {4, std::nullopt}, {5, 5}, {6, 7}, {7, 6}, {8, 99},
};

TEST(CollectionTree, AncestorsStopAtDamage) {
  const struct {
    std::int64_t id;
    Ids chain;
  } cases[] = {
      {1, {1}}, {3, {3, 2, 1}}, {5, {5}}, {6, {6, 7}}, {7, {7, 6}}, {8, {8}}, {42, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(collection_ancestors(kParents, c.id), c.chain) << c.id;
    EXPECT_EQ(collection_depth(kParents, c.id), c.chain.size()) << c.id;
  }
}

TEST(CollectionTree, LevelsAndWithin) {
  const struct {
    std::int64_t id;
    std::size_t levels;
  } levels[] = {{1, 3}, {2, 2}, {3, 1}, {4, 1}, {5, 1}, {6, 2}, {42, 1}};
  for (const auto& c : levels)
    EXPECT_EQ(collection_levels(kParents, c.id), c.levels) << c.id;

  EXPECT_TRUE(collection_is_within(kParents, 1, 3));
  EXPECT_TRUE(collection_is_within(kParents, 2, 2));
  EXPECT_FALSE(collection_is_within(kParents, 3, 1));
  EXPECT_FALSE(collection_is_within(kParents, 4, 3));
  EXPECT_TRUE(collection_is_within(kParents, 7, 6));
  EXPECT_FALSE(collection_is_within(kParents, 99, 8));
}

std::vector<std::int64_t> listed_ids(std::span<const TreeRow> rows, const std::vector<TreePlace>& places) {
  std::vector<std::int64_t> ids;
  for (const TreePlace& place : places)
    ids.push_back(rows[place.row].id);
  return ids;
}

TEST(CollectionTree, OrderIsDepthFirstWithLoopsLast) {
  // In sibling order over the whole table, as the listing query gives them.
  const TreeRow rows[] = {
      {6, 7, true},            // loop member, first in sibling order
      {2, 1, true},            // child of 1
      {1, std::nullopt, true}, // top
      {5, 5, false},           // its own parent: top
      {7, 6, true},            // loop member
      {3, 2, false},           // grandchild
      {8, 99, true},           // missing parent: top
      {9, 1, false},           // second child of 1
      {4, std::nullopt, false},
  };
  const std::vector<TreePlace> places = collection_tree_order(rows);
  EXPECT_EQ(listed_ids(rows, places), (Ids{1, 2, 3, 9, 5, 8, 4, 6, 7}));

  std::vector<std::optional<std::int64_t>> positions;
  for (const TreePlace& place : places)
    positions.push_back(place.position);
  // Counted per stored parent id: 1 is the first keyed top-level row; 8 counts under 99.
  const std::vector<std::optional<std::int64_t>> expected = {
      0, 0, std::nullopt, std::nullopt, std::nullopt, 0, std::nullopt, 0, 0};
  EXPECT_EQ(positions, expected);
}

TEST(CollectionTree, EveryRowListedOnceWhateverTheParents) {
  // Parents drawn from a small id range so that loops, self-parents and gaps are common.
  std::uint32_t state = 12345;
  auto next = [&] { return state = state * 1103515245u + 12345u, (state >> 16) % 12; };
  for (int round = 0; round < 500; ++round) {
    std::vector<TreeRow> rows;
    for (std::int64_t id = 1; id <= 10; ++id) {
      const std::uint32_t parent = next();
      rows.push_back({id, parent == 0 ? std::nullopt : std::optional<std::int64_t>(parent), parent % 2 == 0});
    }
    std::vector<std::int64_t> ids = listed_ids(rows, collection_tree_order(rows));
    std::ranges::sort(ids);
    EXPECT_EQ(ids, (Ids{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
}

} // namespace
} // namespace tessalytack::library
