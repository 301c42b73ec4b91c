// The collection tree while changes are applied: late parents, absent and deleted ones, and
// loops that concurrent moves leave, repaired alike on every device.
#include "db/rows.hpp"

#include "apply_fixture.hpp"
#include "replica_harness.hpp"

#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::record_uid;
using testing::uuid;

class ApplyTree : public testing::SyncApply {
protected:
  std::string parent_of(const std::string& uid) {
    return text(fmt::format("SELECT coalesce((SELECT p.uid FROM collections p WHERE p.id = c.parent_id), 'top') "
                            "FROM collections c WHERE c.uid = '{}'",
                            uid));
  }
  // A loop made by hand, with no parent clocks at all.
  void loop_without_clocks(std::vector<std::pair<int, int>> child_parent) {
    for (const auto& [child, parent] : child_parent)
      sql(fmt::format("UPDATE collections SET parent_id = {} WHERE id = {}", parent, child));
    sql("DELETE FROM sync_clock WHERE entity = 0");
  }
};

TEST_F(ApplyTree, ParentsThatArriveLateOrNever) {
  const std::string child = record_uid('c', 1);
  const std::string parent = record_uid('c', 2);
  // The child comes before its parent in the batch: the retry places it.
  EXPECT_EQ(apply({whole_collection(child, "Child", 1, parent), whole_collection(parent, "Parent", 2)}).skipped, 0u);
  EXPECT_EQ(parent_of(child), parent);
  // Under the clock it came with, which replaced the stand-in one of the insert.
  EXPECT_EQ(clock_row(0, count(fmt::format("SELECT id FROM collections WHERE uid = '{}'", child)), 4),
            fmt::format("{} {} 1", at(1).hlc, other_origin()));

  // A parent neither in the batch nor here: top level, counted once, and a parent clock any real
  // one beats.
  const std::string orphan = record_uid('c', 3);
  EXPECT_EQ(apply({whole_collection(orphan, "Orphan", 3, record_uid('c', 50))}).skipped, 1u);
  EXPECT_EQ(parent_of(orphan), "top");
  const std::int64_t row = count(fmt::format("SELECT id FROM collections WHERE uid = '{}'", orphan));
  EXPECT_EQ(clock_row(0, row, 4), fmt::format("0 {} 0", own_origin()));
  EXPECT_EQ(apply({record(EntityKind::Collection, orphan, {change("parent", parent, 1)})}).skipped, 0u);
  EXPECT_EQ(parent_of(orphan), parent);

  // A parent that was deleted here: the top level, under the incoming clock.
  sql(fmt::format("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('{}', 'collection', 'x', 'x')",
                  record_uid('c', 9)));
  apply({record(EntityKind::Collection, orphan, {change("parent", record_uid('c', 9), 4)})});
  EXPECT_EQ(parent_of(orphan), "top");
  EXPECT_EQ(clock_row(0, row, 4), fmt::format("{} {} 4", at(4).hlc, other_origin()));
}

TEST_F(ApplyTree, DeletingACollectionLiftsItsChildrenAndUnfilesItsBookmarks) {
  add_collection(1, "Doomed");
  add_collection(2, "Child", 1);
  add_bookmark(1, "Filed", 1);
  const std::string child_clock = clock_row(0, 2, 4);
  const ApplyOutcome outcome = apply({gone(EntityKind::Collection, record_uid('c', 1), 5)});
  EXPECT_TRUE(outcome.others_changed);
  EXPECT_EQ(parent_of(record_uid('c', 2)), "top");
  EXPECT_EQ(count("SELECT collection_id IS NULL FROM bookmarks WHERE id = 1"), 1);
  // Nothing re-stamped: every device that applies the deletion does the same.
  EXPECT_EQ(clock_row(0, 2, 4), child_clock);
  EXPECT_EQ(clock_row(2, 1, 7), "none");
}

TEST_F(ApplyTree, LoopsLoseTheParentOfOneMember) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> child_parent;
    int lifted;
  };
  // Collection 1 has the smallest uid.
  const std::vector<Case> cases = {
      {"a loop of three: the smallest uid goes up", {{3, 2}, {2, 4}, {4, 3}}, 2},
      {"a tail into a loop: only members are candidates", {{1, 3}, {3, 2}, {2, 4}, {4, 3}}, 2},
      {"a collection its own parent", {{2, 2}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM collections");
    for (int id = 1; id <= 4; ++id)
      add_collection(id, fmt::format("C{}", id));
    loop_without_clocks(c.child_parent);
    // A batch without collection groups repairs nothing.
    apply({whole_tag(record_uid('a', 1), "any", 1)});
    EXPECT_EQ(count(fmt::format("SELECT parent_id IS NOT NULL FROM collections WHERE id = {}", c.lifted)), 1);
    apply({whole_collection(record_uid('c', 8), "Unrelated", 1)});
    EXPECT_EQ(count(fmt::format("SELECT parent_id IS NULL FROM collections WHERE id = {}", c.lifted)), 1);
    for (const auto& [child, parent] : c.child_parent)
      if (child != c.lifted) {
        EXPECT_EQ(count(fmt::format("SELECT parent_id FROM collections WHERE id = {}", child)), parent);
      }
    // The repair travels: this replica's clock on the lifted member's parent.
    EXPECT_EQ(count(fmt::format("SELECT origin FROM sync_clock WHERE entity = 0 AND row = {} AND field = 4", c.lifted)),
              own_origin());
    sql(fmt::format("DELETE FROM collections WHERE uid = '{}'", record_uid('c', 8)));
    sql("DELETE FROM tombstones");
  }
}

TEST(ApplyTreeReplicas, CrossedMovesEndAlikeOnBothDevices) {
  tessalytack::testing::TempDir dir;
  testing::Replica one(dir / "one", testing::kOwnReplica);
  testing::Replica two(dir / "two", testing::kOtherReplica);
  const auto a = one.add_collection("A");
  const auto b = one.add_collection("B");
  ASSERT_TRUE(a && b);
  testing::exchange(one, two);
  const std::int64_t a_on_two = two.id_of("collections", one.uid_of("collections", *a));
  const std::int64_t b_on_two = two.id_of("collections", one.uid_of("collections", *b));
  ASSERT_TRUE(one.move_collection(*a, *b));
  ASSERT_TRUE(two.move_collection(b_on_two, a_on_two));
  testing::exchange(one, two);
  testing::exchange(two, one);
  testing::exchange(one, two);
  EXPECT_FALSE(one.has_collection_loop());
  EXPECT_FALSE(two.has_collection_loop());
  EXPECT_EQ(one.dump(), two.dump());
  // One of the two is at the top level, the other under it.
  auto top = db::query_value<std::int64_t>(one.db(), "SELECT count(*) FROM collections WHERE parent_id IS NULL");
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, 1);
}

} // namespace
} // namespace tessalytack::sync
