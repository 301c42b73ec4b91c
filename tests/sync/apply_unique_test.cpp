// Records that collide on their unique key, and uids that travel through merge tombstones.
#include "db/rows.hpp"

#include "apply_fixture.hpp"
#include "replica_harness.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::record_uid;
using testing::uuid;

class ApplyUnique : public testing::SyncApply {
protected:
  std::string merged_into(const std::string& uid) {
    return text(fmt::format("SELECT coalesce(merged_into, 'plain') FROM tombstones WHERE uid = '{}'", uid));
  }
  std::int64_t stamped_here(int entity, std::int64_t row, std::int64_t field) {
    return count(fmt::format(
        "SELECT count(*) FROM sync_clock WHERE entity = {} AND row = {} AND field = {} AND origin = zq_sync_origin()",
        entity, row, field));
  }
};

TEST(ApplyUniqueReplicas, TheSameAddressSavedOnTwoDevicesBecomesOneBookmark) {
  tessalytack::testing::TempDir dir;
  testing::Replica one(dir / "one", testing::kOwnReplica);
  testing::Replica two(dir / "two", testing::kOtherReplica);
  one.add_bookmark("https://same.example/", "From one");
  two.add_bookmark("https://same.example/", "From two");
  const std::string first = one.uid_of("bookmarks", one.ids("bookmarks").at(0));
  const std::string second = two.uid_of("bookmarks", two.ids("bookmarks").at(0));
  testing::exchange(one, two);
  testing::exchange(two, one);
  testing::exchange(one, two);
  const std::string smaller = std::min(first, second);
  const std::string larger = std::max(first, second);
  for (testing::Replica* replica : {&one, &two}) {
    ASSERT_EQ(replica->ids("bookmarks").size(), 1u);
    EXPECT_EQ(replica->uid_of("bookmarks", replica->ids("bookmarks")[0]), smaller);
    EXPECT_EQ(replica->dump().at("gone " + larger), "bookmark into " + smaller);
  }
  EXPECT_EQ(one.dump(), two.dump());
}

TEST_F(ApplyUnique, GroupsFollowMergesToTheSurvivor) {
  add_bookmark(3, "Survivor");
  // A chain b1 → b2 → b3: a later group for b1 lands on bookmark 3 under this replica's clock.
  EXPECT_EQ(apply({gone(EntityKind::Bookmark, record_uid('b', 1), 10, record_uid('b', 2)),
                   gone(EntityKind::Bookmark, record_uid('b', 2), 11, record_uid('b', 3))})
                .skipped,
            0u);
  // A change of b1 older than b1's merge was the merge's to take over, where it was held: it
  // leaves the survivor as it is, though it is newer than the survivor's own title.
  EXPECT_EQ(apply({record(EntityKind::Bookmark, record_uid('b', 1), {change("title", "Older", 5)})}), ApplyOutcome{});
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 3"), "Survivor");
  EXPECT_EQ(apply({record(EntityKind::Bookmark, record_uid('b', 1), {change("title", "Renamed", 12)})}).bookmark_ids,
            (std::vector<std::int64_t>{3}));
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 3"), "Renamed");
  EXPECT_EQ(stamped_here(2, 3, 1), 1);
  // A merge into a uid this library has never seen: the row stays, counted.
  add_bookmark(4, "Waiting");
  EXPECT_EQ(apply({gone(EntityKind::Bookmark, record_uid('b', 4), 4, record_uid('b', 40))}).skipped, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE id = 4"), 1);
}

TEST_F(ApplyUnique, ANewRecordThatCollidesIsMergedByUid) {
  // Here first under a larger uid: the incoming record is merged into it, and the values that
  // differ travel again under this replica's clock.
  add_bookmark(5, "Mine");
  const ApplyOutcome into_mine = apply({whole_bookmark(record_uid('b', 7), "https://b5.example/", 1)});
  EXPECT_EQ(merged_into(record_uid('b', 7)), record_uid('b', 5));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 5"), "Title of https://b5.example/");
  EXPECT_EQ(stamped_here(2, 5, 1), 1);
  EXPECT_EQ(into_mine.skipped, 0u);

  // Here under a larger uid than the incoming one: this row takes the incoming uid. Its link
  // states travel again under this replica's clock, a removed link's too, so that an older
  // addition arriving late cannot bring it back.
  add_tag(1, "kept");
  add_tag(2, "dropped");
  add_link(5, 1);
  add_link(5, 2);
  sql("DELETE FROM bookmark_tags WHERE bookmark_id = 5 AND tag_id = 2");
  const ApplyOutcome taken = apply({whole_bookmark(record_uid('b', 2), "https://b5.example/", 2)});
  EXPECT_EQ(taken.bookmark_ids, (std::vector<std::int64_t>{5}));
  EXPECT_EQ(text("SELECT uid FROM bookmarks WHERE id = 5"), record_uid('b', 2));
  EXPECT_EQ(merged_into(record_uid('b', 5)), record_uid('b', 2));
  EXPECT_EQ(stamped_here(3, 5, 1), 1);
  EXPECT_EQ(stamped_here(3, 5, 2), 1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = 5"), 1);
}

TEST_F(ApplyUnique, AFeedThatTakesAnotherUidIsReportedRemoved) {
  sql("INSERT INTO feeds (id, uid, url, title, created_at, updated_at) VALUES (1, '" + record_uid('f', 9) +
      "', 'https://feed.example/rss', 'Feed', 't', 't')");
  const ApplyOutcome outcome = apply({whole_feed(record_uid('f', 1), "https://feed.example/rss", 1)});
  EXPECT_EQ(outcome.removed_feed_uids, (std::vector<Uuid>{uuid(record_uid('f', 9))}));
  EXPECT_TRUE(outcome.feeds_changed);
  EXPECT_EQ(text("SELECT uid FROM feeds"), record_uid('f', 1));
}

TEST_F(ApplyUnique, ATagRenamedOntoAnotherMergesItsLinks) {
  add_tag(1, "alpha");
  add_tag(2, "beta");
  add_bookmark(1, "One");
  add_bookmark(2, "Two");
  add_link(1, 2);
  add_link(2, 2);
  // The survivor's link to bookmark 2 was removed after tag 2's was set.
  add_link(2, 1);
  sql("DELETE FROM bookmark_tags WHERE bookmark_id = 2 AND tag_id = 1");
  const ApplyOutcome outcome = apply({record(EntityKind::Tag, record_uid('a', 2), {change("name", "alpha", 1)})});
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(merged_into(record_uid('a', 2)), record_uid('a', 1));
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = 1 AND tag_id = 1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = 2"), 0);
  EXPECT_EQ(outcome.bookmark_ids, (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(outcome.others_changed);
}

TEST_F(ApplyUnique, ARenameThatMergesWritesNothingWhenAppliedAgain) {
  // Tag 2 was renamed here after every change of the batch below was made; a smaller uid takes
  // its name, and the change of tag 2 that lost to it must not win when the batch comes again.
  add_tag(1, "tag3");
  add_tag(2, "tag0");
  add_tag(3, "tag1");
  apply({whole_tag(record_uid('a', 9), "tag9", 10)});
  sql("UPDATE tags SET name = 'tag6' WHERE id = 2");
  const std::vector<Group> batch{record(EntityKind::Tag, record_uid('a', 2), {change("name", "tag1", 5)}),
                                 record(EntityKind::Tag, record_uid('a', 1), {change("name", "tag6", 4)})};
  EXPECT_EQ(apply(batch).skipped, 0u);
  EXPECT_EQ(merged_into(record_uid('a', 2)), record_uid('a', 1));
  const std::int64_t before = db().total_changes();
  apply(batch);
  EXPECT_EQ(db().total_changes(), before);
  EXPECT_EQ(text("SELECT group_concat(uid || ' ' || name, ', ') FROM (SELECT uid, name FROM tags ORDER BY id)"),
            fmt::format("{} tag6, {} tag1, {} tag9", record_uid('a', 1), record_uid('a', 3), record_uid('a', 9)));
}

TEST_F(ApplyUnique, AMergedCollectionHandsOverItsBookmarksAndChildren) {
  add_collection(1, "Survivor");
  add_collection(2, "Merged");
  add_collection(3, "Child", 2);
  add_bookmark(1, "Filed", 2);
  const ApplyOutcome outcome = apply({gone(EntityKind::Collection, record_uid('c', 2), 1, record_uid('c', 1))});
  EXPECT_EQ(outcome.bookmark_ids, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(count("SELECT collection_id FROM bookmarks WHERE id = 1"), 1);
  EXPECT_EQ(count("SELECT parent_id FROM collections WHERE id = 3"), 1);
  EXPECT_EQ(stamped_here(2, 1, 7), 1);
  EXPECT_EQ(stamped_here(0, 3, 4), 1);
  EXPECT_EQ(count("SELECT count(*) FROM collections WHERE id = 2"), 0);
}

} // namespace
} // namespace tessalytack::sync
