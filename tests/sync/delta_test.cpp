// Deltas on libraries made by the program's migrations: what a peer gets for its vector, how the
// batches are cut and resumed, and the values as the wire carries them.
#include "sync/protocol/json/parse.hpp"
#include "sync/store/delta.hpp"
#include "sync/store/store.hpp"

#include "sync_library.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::kOwnReplica;
using testing::record_uid;
using testing::uuid;

// Runs changes_since on a small library of one collection, two tags, two bookmarks and the tag
// links of the first, which make six groups for a peer with an empty vector. A test changes rows
// with plain SQL, passes a peer's vector and reads back batches of groups; a batch not marked last
// carries the cursor for the next call. all_groups runs that loop to its end, while the tests on
// cutting and resuming make the calls themselves to choose budget and batch limit. SetUp writes
// its rows before turn_on, so the deltas also show that rows older than sync are sent.
class SyncDelta : public testing::SyncLibrary {
protected:
  void SetUp() override {
    SyncLibrary::SetUp();
    add_collection(1, "Reading");
    add_tag(1, "rust");
    add_tag(2, "tools");
    add_bookmark(1, "Alpha", 1);
    add_bookmark(2, "Beta");
    add_link(1, 1);
    add_link(1, 2);
    turn_on();
  }

  // Every group of a delta read to its end, one batch per call of `changes_since`.
  std::vector<Group> all_groups(const VersionVector& peer, std::uint64_t budget = 1 << 20) {
    std::vector<Group> groups;
    std::optional<DeltaCursor> cursor;
    // The cap of 1000 calls keeps a cursor that stops moving from hanging the test. Each call
    // allows one batch, so back() is the whole answer.
    for (int calls = 0; calls < 1000; ++calls) {
      auto delta = changes_since(db(), peer, cursor, budget, 1);
      EXPECT_TRUE(delta) << delta.error().message();
      if (!delta)
        break;
      // Only the groups are moved out; the last flag and the cursor of the same batch are still
      // read below.
      for (auto& group : delta->batches.back().groups)
        groups.push_back(std::move(group));
      if (delta->batches.back().last)
        break;
      cursor = delta->batches.back().cursor;
    }
    return groups;
  }
  VersionVector now() { return load_vector(db()).value(); }
  // Points into the caller's vector, so the result holds only while that vector lives unchanged;
  // nullptr means that no group has this kind and uid.
  static const Group* find(const std::vector<Group>& groups, EntityKind entity, const Uuid& uid) {
    const auto at = std::ranges::find_if(groups, [&](const Group& g) { return g.entity == entity && g.uid == uid; });
    return at == groups.end() ? nullptr : &*at;
  }
  static std::vector<std::string> field_names(const Group& group) {
    std::vector<std::string> names;
    for (const auto& change : group.fields)
      names.push_back(change.field);
    return names;
  }
};

// Deleting bookmark 2 does not shrink the delta: a tombstone takes its place, so even a peer that
// has nothing hears of it. In the expected order a group comes after those it refers to: the
// bookmark after its collection, the links after tags and bookmarks.
TEST_F(SyncDelta, AnEmptyPeerGetsEverything) {
  sql("DELETE FROM bookmarks WHERE id = 2");
  const auto groups = all_groups({});
  std::vector<std::pair<EntityKind, bool>> shape;
  for (const auto& group : groups)
    shape.emplace_back(group.entity, group.gone.has_value());
  EXPECT_EQ(shape, (std::vector<std::pair<EntityKind, bool>>{{EntityKind::Collection, false},
                                                             {EntityKind::Tag, false},
                                                             {EntityKind::Tag, false},
                                                             {EntityKind::Bookmark, false},
                                                             {EntityKind::Bookmark, true},
                                                             {EntityKind::Link, false}}));
  const Group& bookmark = *find(groups, EntityKind::Bookmark, uuid(record_uid('b', 1)));
  ASSERT_EQ(bookmark.fields.size(), 17u);
  EXPECT_EQ(bookmark.fields[7].field, "collection");
  // Row ids mean something in one library only, so the reference goes out as the collection's uid
  // and not as 1.
  EXPECT_EQ(bookmark.fields[7].value, json::Value(record_uid('c', 1)));
  EXPECT_EQ(bookmark.fields[6].value, json::Value(false));
  EXPECT_EQ(bookmark.fields[14].value, json::Value(0.0));
  EXPECT_EQ(bookmark.fields[2].value, json::Value(nullptr));
  const Group& collection = groups.front();
  EXPECT_EQ(field_names(collection), (std::vector<std::string>{"name", "color", "icon", "position", "parent"}));
  EXPECT_EQ(collection.fields[4].value, json::Value(nullptr));
  // A link group has one field for each tag of the bookmark, named by the tag's uid, and true says
  // the tag is set. Bookmark 1 has two tags, hence two fields.
  EXPECT_EQ(groups.back().fields.size(), 2u);
  EXPECT_EQ(groups.back().fields[0].field, record_uid('a', 1));
  EXPECT_EQ(groups.back().fields[0].value, json::Value(true));
}

TEST_F(SyncDelta, APeerGetsOnlyWhatItLacks) {
  const VersionVector peer = now();
  {
    // A peer that is up to date still gets one batch, empty and marked last. That is why
    // all_groups can use batches.back() after a successful call without looking at the size.
    auto nothing = changes_since(db(), peer, std::nullopt, 100, 4);
    ASSERT_TRUE(nothing);
    ASSERT_EQ(nothing->batches.size(), 1u);
    EXPECT_TRUE(nothing->batches[0].groups.empty());
    EXPECT_TRUE(nothing->batches[0].last);
    EXPECT_EQ(nothing->batches[0].covers, peer);
    EXPECT_EQ(nothing->remaining, 0u);
  }
  sql("UPDATE bookmarks SET title = 'Alpha 2' WHERE id = 1");
  sql("DELETE FROM bookmark_tags WHERE bookmark_id = 1 AND tag_id = 2");
  sql("DELETE FROM tags WHERE id = 1");
  sql("UPDATE bookmarks SET collection_id = NULL WHERE id = 2");
  const auto groups = all_groups(peer);
  // Writing a column with the value it has records nothing: bookmark 2 sends nothing.
  ASSERT_EQ(groups.size(), 3u);
  // The deleted tag: its tombstone, and nothing of its links.
  EXPECT_EQ(groups[0].entity, EntityKind::Tag);
  EXPECT_EQ(groups[0].uid, uuid(record_uid('a', 1)));
  ASSERT_TRUE(groups[0].gone);
  EXPECT_EQ(groups[0].gone->merged_into, std::nullopt);
  EXPECT_EQ(groups[0].gone->clock.replica, kOwnReplica);
  EXPECT_EQ(groups[1].uid, uuid(record_uid('b', 1)));
  // Only the changed field travels, not the other sixteen of the bookmark.
  EXPECT_EQ(field_names(groups[1]), (std::vector<std::string>{"title"}));
  EXPECT_EQ(groups[1].fields[0].value, json::Value("Alpha 2"));
  EXPECT_EQ(groups[2].entity, EntityKind::Link);
  ASSERT_EQ(groups[2].fields.size(), 1u);
  // Tag 1 was linked too, yet only tag 2 is listed: its link was removed by itself, while the
  // tombstone speaks for tag 1. The removal has to travel as false, since a field left out would
  // tell the peer nothing.
  EXPECT_EQ(groups[2].fields[0].field, record_uid('a', 2));
  EXPECT_EQ(groups[2].fields[0].value, json::Value(false));
}

TEST_F(SyncDelta, BatchesAreCutByBudgetAndCount) {
  // Budget 0: one group per batch.
  auto each = changes_since(db(), {}, std::nullopt, 0, 100);
  ASSERT_TRUE(each);
  // The limit of 100 batches is above the six groups, so one call sends them all and nothing
  // remains.
  ASSERT_EQ(each->batches.size(), 6u);
  for (const auto& batch : each->batches)
    EXPECT_EQ(batch.groups.size(), 1u);
  EXPECT_EQ(each->remaining, 0u);
  // Most batches 0 counts as 1.
  auto one = changes_since(db(), {}, std::nullopt, 0, 0);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->batches.size(), 1u);
  EXPECT_EQ(one->remaining, 5u);
  EXPECT_FALSE(one->batches[0].last);
  // Before the last batch, covers stays at the empty vector the peer came with. A peer that took
  // over a fuller one halfway would claim changes it has not received, and later deltas would
  // leave them out.
  EXPECT_EQ(one->batches[0].covers, VersionVector{});
  // A budget measured in the groups' own JSON: the batch passes it by its last group only.
  std::string first;
  write_group_json(each->batches[0].groups[0], first);
  // If the first group takes 200 bytes, the budget is 201: one byte is left after it, so the
  // second group still goes in, passes the budget and ends the batch at two.
  auto two = changes_since(db(), {}, std::nullopt, first.size() + 1, 1);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->batches[0].groups.size(), 2u);
}

TEST_F(SyncDelta, ResumingContinuesAfterTheCursorAndCoversTheFirstTarget) {
  // Two batches at budget 0 send two of the six groups, which leaves the four counted in rest
  // below.
  auto start = changes_since(db(), {}, std::nullopt, 0, 2);
  ASSERT_TRUE(start);
  const VersionVector target = now();
  const DeltaCursor cursor = start->batches.back().cursor;
  // The cursor keeps the vector the delta aimed at on its first call. Later calls pass the same
  // empty peer vector, so the cursor is where they learn the old target from.
  EXPECT_EQ(cursor.vector, target);
  EXPECT_EQ(cursor.key, (ChangeKey{2, 1}));
  // A write between the calls is not claimed by this delta; the next one carries it.
  sql("UPDATE bookmarks SET title = 'Alpha 2' WHERE id = 1");
  std::vector<Group> rest;
  std::optional<DeltaCursor> at = cursor;
  ChangeBatch last;
  while (true) {
    auto delta = changes_since(db(), {}, at, 0, 1);
    ASSERT_TRUE(delta);
    last = delta->batches.back();
    for (auto& group : last.groups)
      rest.push_back(group);
    if (last.last)
      break;
    EXPECT_EQ(last.covers, VersionVector{});
    at = last.cursor;
  }
  EXPECT_EQ(rest.size(), 4u);
  EXPECT_EQ(last.covers, target);
  // The title write moved the library's vector past target. Because the last batch covers target
  // only, a peer that stores it will be sent the title next time.
  EXPECT_NE(last.covers, now());
  const auto next = all_groups(last.covers);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(field_names(next[0]), (std::vector<std::string>{"title"}));
}

// A stream's memo gives the same batches as selecting anew, also when the library changes
// between calls.
TEST_F(SyncDelta, TheStreamMemoGivesTheSameBatches) {
  // These 37 bookmarks bring the delta to 43 groups, enough to spread it over several calls.
  for (int id = 3; id < 40; ++id)
    add_bookmark(id, "B" + std::to_string(id));
  // Puts what is compared into one string: the count remaining, the batch borders, the last flags
  // and the JSON of the groups. write_group_json appends, so the text grows with each group.
  const auto text_of = [](const Delta& delta) {
    std::string text = std::to_string(delta.remaining);
    for (const auto& batch : delta.batches) {
      text += batch.last ? "|last:" : "|";
      for (const auto& group : batch.groups)
        write_group_json(group, text);
    }
    return text;
  };
  DeltaMemo memo;
  std::optional<DeltaCursor> cursor;
  int calls = 0;
  for (; calls < 100; ++calls) {
    // Three calls have used the memo by now, so from here on a stale one could differ from the
    // fresh selection.
    if (calls == 3)
      sql("UPDATE bookmarks SET title = 'moved on' WHERE id = 30; DELETE FROM bookmarks WHERE id = 31");
    auto kept = changes_since(db(), {}, cursor, 600, 2, &memo);
    auto fresh = changes_since(db(), {}, cursor, 600, 2);
    ASSERT_TRUE(kept && fresh);
    ASSERT_EQ(text_of(*kept), text_of(*fresh)) << "call " << calls;
    ASSERT_EQ(kept->batches.back().cursor, fresh->batches.back().cursor);
    if (kept->batches.back().last)
      break;
    cursor = kept->batches.back().cursor;
  }
  // Asks for at least six calls, so that some come after the write made before the fourth.
  EXPECT_GT(calls, 4);
}

TEST_F(SyncDelta, ValuesTravelInTheirWireForms) {
  // A whole number in a real column must go out as 1.0, a flag of 2 as true, and a blob in a text
  // field as null.
  sql("UPDATE bookmarks SET reading_progress = 1, is_favorite = 2, notes = x'00ff' WHERE id = 2");
  // 9e999 is beyond the range of a double, so SQLite stores infinity. JSON has no number for that,
  // and the field goes out as null.
  sql("PRAGMA ignore_check_constraints = ON; UPDATE bookmarks SET reading_progress = 9e999 WHERE id = 1; "
      "PRAGMA ignore_check_constraints = OFF");
  sql("UPDATE collections SET parent_id = 1 WHERE id = 1");
  // A collection row that is gone (only a damaged file has one) gives null as well.
  sql("PRAGMA foreign_keys = OFF; UPDATE bookmarks SET collection_id = 99 WHERE id = 2; PRAGMA foreign_keys = ON");
  // Doubles of this size lie 32 apart, so a clock read as one would come back as 2^57 without the
  // 3. The test finds the value again on url, a field that none of the updates above wrote.
  sql(fmt::format("UPDATE sync_clock SET hlc = {} WHERE entity = 2 AND row = 2 AND field = -1",
                  (std::int64_t{1} << 57) + 3));
  const auto groups = all_groups({});
  const Group& beta = *find(groups, EntityKind::Bookmark, uuid(record_uid('b', 2)));
  // The group must hold the field, because the result of find is used directly.
  const auto value_of = [](const Group& group, std::string_view field) {
    return std::ranges::find(group.fields, field, &FieldChange::field)->value;
  };
  EXPECT_EQ(value_of(beta, "reading_progress"), json::Value(1.0));
  EXPECT_EQ(value_of(beta, "is_favorite"), json::Value(true));
  EXPECT_EQ(value_of(beta, "notes"), json::Value(nullptr));
  EXPECT_EQ(value_of(beta, "collection"), json::Value(nullptr));
  const Group& alpha = *find(groups, EntityKind::Bookmark, uuid(record_uid('b', 1)));
  EXPECT_EQ(value_of(alpha, "reading_progress"), json::Value(nullptr));
  EXPECT_EQ(value_of(alpha, "collection"), json::Value(record_uid('c', 1)));
  EXPECT_EQ(value_of(*find(groups, EntityKind::Collection, uuid(record_uid('c', 1))), "parent"),
            json::Value(record_uid('c', 1)));

  std::string text;
  write_group_json(beta, text);
  // The decimal point has to be in the text, or a reader could take the value for an integer.
  EXPECT_NE(text.find("\"value\":1.0,"), std::string::npos) << text;
  auto read = read_group(*json::parse(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, beta);
  const auto url = std::ranges::find(read->fields, std::string_view("url"), &FieldChange::field);
  EXPECT_EQ(url->clock.hlc, (std::uint64_t{1} << 57) + 3);
}

TEST_F(SyncDelta, DamagedStoreDataFailsTheDelta) {
  const auto failure = [&] {
    // Ten batches at budget 0 are enough for the six groups, so damage in a late group is met too.
    auto delta = changes_since(db(), {}, std::nullopt, 0, 10);
    return delta ? std::string("no failure") : delta.error().message();
  };
  // A field clock of a replica the library does not list.
  sql("INSERT INTO sync_clock VALUES (1, 1, 0, 5, 42, 1)");
  EXPECT_EQ(failure(), "damaged sync data: no replica 42");
  // Each damage is undone before the next is made; otherwise the next message could still be about
  // the old one.
  sql("DELETE FROM sync_clock WHERE origin = 42");
  sql("UPDATE tags SET uid = 'x1' WHERE id = 1");
  EXPECT_TRUE(failure().starts_with("damaged sync data: uid x1: ")) << failure();
  sql("UPDATE tags SET uid = '" + record_uid('a', 1) + "' WHERE id = 1");
  // The origin comes from sync_origins, so the replica is a listed one and only the entity number
  // is wrong.
  sql("INSERT INTO sync_clock VALUES (9, 1, -1, 1, (SELECT id FROM sync_origins), 99)");
  EXPECT_EQ(failure(), "damaged sync data: entity 9");
  // A clock-less tombstone is not sent until a baseline gives it a clock.
  sql("DELETE FROM sync_clock WHERE entity = 9");
  sql("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('" + record_uid('b', 7) +
      "', 'bookmark', 'd', 'p')");
  EXPECT_EQ(all_groups({}).size(), 6u);
}

} // namespace
} // namespace tessalytack::sync
