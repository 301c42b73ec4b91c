// Applying whole batches: the savepoint and the applying depth, observing remote clocks, the
// tombstone rules, link groups, and the batches a peer may send that must not stop sync.
#include "db/rows.hpp"
#include "sync/store/store.hpp"

#include "apply_fixture.hpp"

#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::kOtherReplica;
using testing::record_uid;
using testing::uuid;

class ApplyBatch : public testing::SyncApply {
protected:
  std::int64_t last_hlc() { return count("SELECT zq_hlc_last()"); }
  std::string tombstone(const std::string& uid) {
    auto row = db::query_optional(db(),
                                  "SELECT hlc || ' ' || origin || ' ' || counter || ' ' || coalesce(merged_into, '-') "
                                  "FROM tombstones WHERE uid = ?1",
                                  db::column<std::string>(0), uid);
    EXPECT_TRUE(row);
    return row && *row ? **row : std::string("none");
  }
  std::string tombstone_of(const Clock& clock, std::optional<std::string> merged_into = std::nullopt) {
    return fmt::format("{} {} {} {}", clock.hlc, other_origin(), clock.counter, merged_into.value_or("-"));
  }
  // A stored tombstone of the other replica, written as an earlier batch would have.
  void store_tombstone(std::string_view kind, const std::string& uid, std::uint64_t n,
                       std::optional<std::string> merged_into = std::nullopt) {
    ASSERT_TRUE(
        apply({gone(kind == "bookmark" ? EntityKind::Bookmark : EntityKind::Tag, uid, n, merged_into)}).skipped == 0);
  }
};

TEST_F(ApplyBatch, AnEmptyBatchChangesNothing) {
  const std::int64_t hlc = last_hlc();
  const std::int64_t changes = db().total_changes();
  EXPECT_EQ(apply({}), ApplyOutcome{});
  EXPECT_EQ(last_hlc(), hlc);
  EXPECT_EQ(db().total_changes(), changes);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(ApplyBatch, DeletionsAloneAreObservedAndWrittenWithoutRows) {
  const std::string unknown = record_uid('b', 90);
  const ApplyOutcome outcome = apply({gone(EntityKind::Bookmark, unknown, 40)});
  EXPECT_EQ(outcome, ApplyOutcome{});
  EXPECT_EQ(last_hlc(), static_cast<std::int64_t>(at(40).hlc));
  EXPECT_EQ(tombstone(unknown), tombstone_of(at(40)));
  EXPECT_EQ(count(fmt::format("SELECT deleted_at = purged_at FROM tombstones WHERE uid = '{}'", unknown)), 1);
  // Every clock stamped later in a batch lies above what it received.
  auto next = next_clock(db());
  ASSERT_TRUE(next);
  EXPECT_GT(next->hlc, at(40).hlc);
}

TEST_F(ApplyBatch, TombstoneRules) {
  struct Case {
    const char* name;
    std::optional<std::string> stored_into; // the stored tombstone's merge target, or plain
    std::uint64_t stored_at;
    std::optional<std::string> incoming_into;
    std::uint64_t incoming_at;
    bool replaced;
  };
  const std::string survivor = record_uid('b', 1);
  const std::vector<Case> cases = {
      {"an older plain deletion keeps the stored one", std::nullopt, 50, std::nullopt, 40, false},
      {"a newer plain deletion replaces it", std::nullopt, 50, std::nullopt, 60, true},
      {"a plain deletion replaces a newer merge", survivor, 50, std::nullopt, 40, true},
      {"a merge never replaces a plain deletion", std::nullopt, 50, survivor, 60, false},
      {"a newer merge replaces an older merge", survivor, 50, survivor, 60, true},
  };
  add_bookmark(1, "Survivor");
  int number = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++number;
    const std::string uid = record_uid('b', number);
    store_tombstone("bookmark", uid, c.stored_at, c.stored_into);
    // A row whose deletion is still to be applied.
    add_bookmark(number, "Doomed");
    apply({gone(EntityKind::Bookmark, uid, c.incoming_at, c.incoming_into)});
    EXPECT_EQ(tombstone(uid), c.replaced ? tombstone_of(at(c.incoming_at), c.incoming_into)
                                         : tombstone_of(at(c.stored_at), c.stored_into));
    // Whatever the tombstone, the row goes.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM bookmarks WHERE id = {}", number)), 0);
    // A plain deletion over a merge deletes the row without taking it into the survivor.
    if (c.stored_into && !c.incoming_into) {
      EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 1"), "Survivor");
    }
  }
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 1"), "Doomed");
}

TEST_F(ApplyBatch, LinkChanges) {
  add_bookmark(1, "One");
  add_bookmark(2, "Two");
  add_tag(1, "rust");
  const std::string bookmark = record_uid('b', 1);
  const std::string tag = record_uid('a', 1);
  const auto link = [&](const std::string& uid, bool present, std::uint64_t n) {
    return record(EntityKind::Link, uid, {change(tag, present, n)});
  };
  // Set, then the same clock again with the other state: ignored.
  EXPECT_EQ(apply({link(bookmark, true, 10)}).bookmark_ids, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(apply({link(bookmark, false, 10)}).bookmark_ids, (std::vector<std::int64_t>{}));
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = 1"), 1);
  EXPECT_EQ(clock_row(3, 1, 1), fmt::format("{} {} 10", at(10).hlc, other_origin()));
  // A string "true" is no state.
  EXPECT_EQ(apply({record(EntityKind::Link, record_uid('b', 2), {change(tag, "true", 11)})}), ApplyOutcome{});

  // A link group for a bookmark merged into bookmark 2 lands there under this replica's clock,
  // and only when it changes the link.
  store_tombstone("bookmark", record_uid('b', 9), 12, record_uid('b', 2));
  EXPECT_EQ(apply({link(record_uid('b', 9), true, 13)}).bookmark_ids, (std::vector<std::int64_t>{2}));
  EXPECT_EQ(count("SELECT origin FROM sync_clock WHERE entity = 3 AND row = 2 AND field = 1"), own_origin());
  const std::string stamped = clock_row(3, 2, 1);
  EXPECT_EQ(apply({link(record_uid('b', 9), true, 14)}).bookmark_ids, (std::vector<std::int64_t>{}));
  EXPECT_EQ(clock_row(3, 2, 1), stamped);
  // In one batch, a merged change that matches the link, then an older change of the survivor's
  // own: the older one loses, so the batch applied again writes nothing.
  add_tag(2, "go");
  const std::string go = record_uid('a', 2);
  apply({record(EntityKind::Link, record_uid('b', 2), {change(go, true, 20)})});
  const std::vector<Group> crossing = {record(EntityKind::Link, record_uid('b', 9), {change(go, true, 30)}),
                                       record(EntityKind::Link, record_uid('b', 2), {change(go, false, 25)})};
  EXPECT_EQ(apply(crossing).bookmark_ids, (std::vector<std::int64_t>{}));
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = 2 AND tag_id = 2"), 1);
  EXPECT_EQ(clock_row(3, 2, 2), fmt::format("{} {} 20", at(20).hlc, other_origin()));
  EXPECT_EQ(apply(crossing).bookmark_ids, (std::vector<std::int64_t>{}));

  // Absent bookmark or tag: skipped; a deleted one: dropped.
  EXPECT_EQ(apply({link(record_uid('b', 50), true, 15)}).skipped, 1u);
  EXPECT_EQ(apply({record(EntityKind::Link, bookmark, {change(record_uid('a', 50), true, 16)})}).skipped, 1u);
}

TEST_F(ApplyBatch, ALinkChangeReachingThroughAMergeLandsOnlyWhenNewerThanTheMerge) {
  for (int n = 1; n <= 3; ++n)
    add_bookmark(n, fmt::format("Bookmark {}", n));
  add_tag(1, "rust");
  add_tag(2, "go");
  // Bookmark 9 went into bookmark 2 and tag 9 into tag 2, both at clock 20.
  store_tombstone("bookmark", record_uid('b', 9), 20, record_uid('b', 2));
  store_tombstone("tag", record_uid('a', 9), 20, record_uid('a', 2));
  struct Case {
    const char* name;
    std::string bookmark;
    std::string tag;
    std::uint64_t n;
    std::int64_t bookmark_row;
    std::int64_t tag_row;
    bool lands;
  };
  const std::vector<Case> cases = {
      {"older than the bookmark's merge", record_uid('b', 9), record_uid('a', 1), 15, 2, 1, false},
      {"newer than the bookmark's merge", record_uid('b', 9), record_uid('a', 2), 25, 2, 2, true},
      {"older than the tag's merge", record_uid('b', 1), record_uid('a', 9), 16, 1, 2, false},
      {"newer than the tag's merge", record_uid('b', 3), record_uid('a', 9), 26, 3, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Group> batch = {record(EntityKind::Link, c.bookmark, {change(c.tag, true, c.n)})};
    apply(batch);
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM bookmark_tags WHERE bookmark_id = {} AND tag_id = {}",
                                c.bookmark_row, c.tag_row)),
              c.lands ? 1 : 0);
    // Applied again, it writes nothing either way.
    const std::int64_t before = db().total_changes();
    apply(batch);
    EXPECT_EQ(db().total_changes(), before);
  }
}

TEST_F(ApplyBatch, AFailureLateInTheBatchUndoesAllOfIt) {
  sql("CREATE TEMP TRIGGER refuse_feeds BEFORE INSERT ON feeds BEGIN SELECT RAISE(ABORT, 'no feeds today'); END");
  const std::int64_t rows_before = count("SELECT (SELECT count(*) FROM collections) + (SELECT count(*) FROM tags) + "
                                         "(SELECT count(*) FROM bookmarks) + (SELECT count(*) FROM bookmark_tags) + "
                                         "(SELECT count(*) FROM sync_clock) + (SELECT count(*) FROM sync_origins)");
  const std::vector<Group> batch = {
      whole_collection(record_uid('c', 1), "Reading", 1),
      whole_tag(record_uid('a', 1), "rust", 2),
      whole_bookmark(record_uid('b', 1), "https://one.example/", 3),
      record(EntityKind::Link, record_uid('b', 1), {change(record_uid('a', 1), true, 4)}),
      whole_feed(record_uid('f', 1), "https://feed.example/rss", 5),
  };
  auto failed = apply_changes(db(), batch);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("no feeds today"), std::string::npos);
  EXPECT_EQ(count("SELECT (SELECT count(*) FROM collections) + (SELECT count(*) FROM tags) + "
                  "(SELECT count(*) FROM bookmarks) + (SELECT count(*) FROM bookmark_tags) + "
                  "(SELECT count(*) FROM sync_clock) + (SELECT count(*) FROM sync_origins)"),
            rows_before);
  EXPECT_FALSE(db().in_transaction());
  // Back at depth 0: a local edit is recorded again.
  EXPECT_EQ(count("SELECT zq_sync_capture()"), 1);
  sql("DROP TRIGGER refuse_feeds");
  const ApplyOutcome outcome = apply(batch);
  EXPECT_EQ(outcome.skipped, 0u);
  EXPECT_TRUE(outcome.feeds_changed);
  EXPECT_EQ(count("SELECT count(*) FROM bookmark_tags"), 1);
}

TEST_F(ApplyBatch, MergesThatWouldNotEndAreRefusedAndTheRestApplies) {
  const std::string a = record_uid('b', 1);
  const std::string b = record_uid('b', 2);
  add_bookmark(1, "A");
  add_bookmark(2, "B");
  // A → B and B → A in one batch, and a self-merge: the first is stored, the others would close
  // a cycle. The tag that comes along is applied.
  const ApplyOutcome outcome = apply({whole_tag(record_uid('a', 1), "rust", 1), gone(EntityKind::Bookmark, a, 2, b),
                                      gone(EntityKind::Bookmark, b, 3, a),
                                      gone(EntityKind::Bookmark, record_uid('b', 3), 4, record_uid('b', 3))});
  EXPECT_EQ(outcome.skipped, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM tags"), 1);
  EXPECT_EQ(tombstone(a), tombstone_of(at(2), b));
  EXPECT_EQ(tombstone(b), "none");
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  // The same batch again: nothing new breaks.
  EXPECT_EQ(apply({gone(EntityKind::Bookmark, b, 3, a)}).skipped, 1u);

  // A chain: 63 merges resolve, a 64th would not.
  std::vector<Group> chain;
  for (int link = 0; link < 64; ++link)
    chain.push_back(gone(EntityKind::Bookmark, record_uid('d', link), 10 + link, record_uid('d', link + 1)));
  const ApplyOutcome chained = apply(chain);
  EXPECT_EQ(chained.skipped, 1u);
  EXPECT_EQ(tombstone(record_uid('d', 63)), "none");
  // A group for the head of the chain still resolves.
  EXPECT_EQ(apply({record(EntityKind::Bookmark, record_uid('d', 0), {change("title", "x", 90)})}).skipped, 1u);
}

TEST_F(ApplyBatch, ClocksFarAheadWait) {
  add_bookmark(1, "Here");
  const std::int64_t hlc = last_hlc();
  const auto ahead = [](std::uint64_t n) {
    const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(48))
                           .count();
    return Clock{(static_cast<std::uint64_t>(later) << 16) + n, kOtherReplica, n};
  };
  const ApplyOutcome outcome =
      apply({Group{EntityKind::Bookmark, uuid(record_uid('b', 1)), {FieldChange{"title", "From 2100", ahead(1)}}, {}},
             Group{EntityKind::Tag, uuid(record_uid('a', 5)), {}, Gone{ahead(2), std::nullopt}},
             record(EntityKind::Bookmark, record_uid('b', 1), {change("notes", "in time", 3)})});
  EXPECT_EQ(outcome.skipped, 2u);
  EXPECT_EQ(outcome.ahead_of_clock, 2u);
  EXPECT_EQ(text("SELECT title || '/' || notes FROM bookmarks WHERE id = 1"), "Here/in time");
  EXPECT_EQ(count("SELECT count(*) FROM tombstones"), 0);
  // Only the clock in time was observed.
  EXPECT_GT(last_hlc(), hlc);
  EXPECT_LT(static_cast<std::uint64_t>(last_hlc()), ahead(0).hlc);
}

TEST_F(ApplyBatch, EditsLostToADeletionAreCounted) {
  // Deleted here at 20: of an edit at 30 and one at 10, the later one is named as lost.
  add_bookmark(1, "Gone soon");
  store_tombstone("bookmark", record_uid('b', 1), 20);
  const ApplyOutcome late = apply({record(EntityKind::Bookmark, record_uid('b', 1),
                                          {change("title", "later", 30), change("notes", "earlier", 10)})});
  EXPECT_EQ(late.lost_to_deletions, 1u);
  EXPECT_EQ(late.skipped, 0u);
  // Edited here after the other device deleted it: the row goes, and the edit is named.
  add_bookmark(3, "Edited after");
  sql("UPDATE bookmarks SET title = 'edited' WHERE id = 3");
  const ApplyOutcome outcome = apply(
      {Group{EntityKind::Bookmark, uuid(record_uid('b', 3)), {}, Gone{Clock{1, kOtherReplica, 1}, std::nullopt}}});
  EXPECT_EQ(outcome.lost_to_deletions, 2u);
  EXPECT_EQ(outcome.bookmark_ids, (std::vector<std::int64_t>{3}));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks WHERE id = 3"), 0);
}

} // namespace
} // namespace tessalytack::sync
