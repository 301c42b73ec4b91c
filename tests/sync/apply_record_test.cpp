// Applying one record group: inserting records new here, last-writer-wins per field, value
// conversion, and the library's own rules for values that come from another device.
#include "db/rows.hpp"

#include "apply_fixture.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::record_uid;

// Adds two ways to spoil an otherwise complete record group. Both take the group by value, so a
// test can derive several variants from the same builder call.
class ApplyRecord : public testing::SyncApply {
protected:
  static Group without(Group group, std::string_view field) {
    std::erase_if(group.fields, [&](const FieldChange& change) { return change.field == field; });
    return group;
  }
  // Replaces the value but keeps the change's clock. A group that lacks the field comes back
  // unchanged.
  static Group with(Group group, std::string_view field, json::Value value) {
    for (auto& change : group.fields)
      if (change.field == field)
        change.value = std::move(value);
    return group;
  }
};

TEST_F(ApplyRecord, NewRecords) {
  const std::string uid = record_uid('b', 1);
  struct Case {
    const char* name;
    Group group;
    std::uint64_t skipped;
    bool inserted;
  };
  // Collection 9 is known to be deleted, while collection 5 was never heard of. The cases below
  // depend on that difference: a bookmark in the absent one is skipped, and a bookmark in the
  // deleted one is inserted without a collection.
  sql(fmt::format("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('{}', 'collection', 'x', 'x')",
                  record_uid('c', 9)));
  // The order matters, because all cases share one uid and one table. The three refused groups
  // come first and must leave it empty, and the last inserts the only row.
  const std::vector<Case> cases = {
      {"without site_name", without(whole_bookmark(uid, "https://one.example/", 1), "site_name"), 1, false},
      {"in an absent collection", whole_bookmark(uid, "https://one.example/", 1, record_uid('c', 5)), 1, false},
      {"with a null title", with(whole_bookmark(uid, "https://one.example/", 1), "title", nullptr), 1, false},
      {"in a deleted collection", whole_bookmark(uid, "https://one.example/", 1, record_uid('c', 9)), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyOutcome outcome = apply({c.group});
    EXPECT_EQ(outcome.skipped, c.skipped);
    EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), c.inserted ? 1 : 0);
  }
  EXPECT_EQ(count("SELECT collection_id IS NULL FROM bookmarks"), 1);
  EXPECT_EQ(text("SELECT domain || ' ' || url_key FROM bookmarks"), "one.example one.example");
  // Inserted under the clocks it came with: one record clock.
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock WHERE entity = 2"), 1);
  // Field -1 holds the clock of the whole record. Every field arrived with clock 1, so this row
  // stands for all of them and no clocks per field are needed.
  EXPECT_EQ(clock_row(2, 1, -1), fmt::format("{} {} 1", at(1).hlc, other_origin()));

  const ApplyOutcome feed = apply({whole_feed(record_uid('f', 1), "https://feed.example/rss", 2)});
  EXPECT_TRUE(feed.feeds_changed);
  EXPECT_TRUE(feed.others_changed);
  // The group carries only url, title and destination, so both timestamps are filled in here, from
  // the same moment. A form such as "2026-02-01T08:00:00.000Z" has 24 characters.
  EXPECT_EQ(count("SELECT created_at = updated_at AND length(created_at) = 24 FROM feeds"), 1);
}

TEST_F(ApplyRecord, FieldsByClock) {
  add_bookmark(1, "Local");
  const std::string uid = record_uid('b', 1);
  const std::int64_t revision = count("SELECT revision FROM bookmarks WHERE id = 1");
  // The only stored clock is the record's, from the local insert; the remote one is later.
  EXPECT_EQ(apply({record(EntityKind::Bookmark, uid, {change("title", "Local", 5)})}).bookmark_ids,
            (std::vector<std::int64_t>{}));
  // The incoming title equals the local one, so the row isn't reported or revised, yet the later
  // clock is stored. That stored clock is what the next step ties with.
  EXPECT_EQ(count("SELECT revision FROM bookmarks WHERE id = 1"), revision);
  EXPECT_EQ(clock_row(2, 1, 1), fmt::format("{} {} 5", at(5).hlc, other_origin()));
  // An equal clock keeps the local value.
  apply({record(EntityKind::Bookmark, uid, {change("title", "Same clock", 5)})});
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 1"), "Local");
  // Two changes of one field: each is compared with what the one before left.
  apply({record(EntityKind::Bookmark, uid, {change("title", "Nine", 9), change("title", "Seven", 7)})});
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 1"), "Nine");
  apply({record(EntityKind::Bookmark, uid, {change("title", "Ten", 10), change("title", "Eleven", 11)})});
  EXPECT_EQ(text("SELECT title FROM bookmarks WHERE id = 1"), "Eleven");
  // One revision for each title that landed: Nine, Ten and Eleven. Seven lost to Nine, and the
  // changes at clock 5 altered no value.
  EXPECT_EQ(count("SELECT revision FROM bookmarks WHERE id = 1"), revision + 3);

  // Values of the wrong kind or out of range change nothing and store no clock.
  const std::string progress_clock = clock_row(2, 1, 14);
  struct Refused {
    const char* field;
    json::Value value;
  };
  // All are sent at clock 20, above every clock stored for this bookmark by the changes before, so
  // only the value itself can be the reason for refusal. Note that the number 1 is no boolean,
  // while further down it is a valid progress.
  const std::vector<Refused> refused = {
      {"reading_progress", 1.5},   {"reading_progress", "0.5"}, {"is_favorite", 1}, {"title", nullptr}, {"title", 12},
      {"collection", "not a uid"}, {"notes", json::Array{"a"}}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.field);
    // An empty outcome also means that nothing counts as skipped, unlike the incomplete new
    // records in the test above.
    EXPECT_EQ(apply({record(EntityKind::Bookmark, uid, {change(r.field, r.value, 20)})}), ApplyOutcome{});
  }
  EXPECT_EQ(clock_row(2, 1, 14), progress_clock);
  EXPECT_EQ(text("SELECT title || ' ' || is_favorite || ' ' || reading_progress FROM bookmarks WHERE id = 1"),
            "Eleven 0 0.0");
  // And in range, of the right kind: taken.
  apply({record(EntityKind::Bookmark, uid,
                {change("reading_progress", 1, 21), change("is_favorite", true, 21), change("unknown", "x", 21)})});
  // The integer 1 is stored as 1.0, and the unknown field in the same group doesn't hold back its
  // neighbours.
  EXPECT_EQ(text("SELECT is_favorite || ' ' || reading_progress FROM bookmarks WHERE id = 1"), "1 1.0");
}

// Each column holds a received text to the rule the library holds its own to.
TEST_F(ApplyRecord, RemoteValuesFollowTheLibrarysRules) {
  add_bookmark(1, "Kept");
  add_collection(1, "Reading");
  add_tag(1, "rust");
  sql("INSERT INTO feeds (id, uid, url, title, created_at, updated_at) VALUES (1, '" + record_uid('f', 1) +
      "', 'https://feed.example/rss', 'Feed', 't', 't')");
  struct Case {
    EntityKind entity;
    char kind;
    const char* field;
    std::string refused;
    std::string taken;
  };
  // Plain letters, 11534336 of them, so nothing but the length can be objected to.
  const std::string huge(11 * 1024 * 1024, 'x');
  // Several timestamps miss the accepted form by one detail: no time of day, a 30th of February,
  // no milliseconds. Where a field appears more than once, its accepted values differ, so that
  // each case proves a fresh write.
  const std::vector<Case> cases = {
      {EntityKind::Bookmark, 'b', "url", "javascript:alert(1)", "https://kept.example/"},
      {EntityKind::Bookmark, 'b', "url", "file:///etc/passwd", "https://kept.example/2"},
      {EntityKind::Bookmark, 'b', "url", "https://" + std::string(9000, 'a') + ".example/", "https://kept.example/3"},
      {EntityKind::Bookmark, 'b', "image_url", "file:///home/me/a.png", "https://kept.example/a.png"},
      {EntityKind::Bookmark, 'b', "favicon_url", "javascript:void(0)", "https://kept.example/icon.png"},
      {EntityKind::Bookmark, 'b', "title", huge, "A title"},
      {EntityKind::Bookmark, 'b', "notes", huge, "Some notes"},
      {EntityKind::Bookmark, 'b', "created_at", "yesterday", "2026-02-01T08:00:00.000Z"},
      {EntityKind::Bookmark, 'b', "triaged_at", "2026-02-01", "2026-02-01T08:00:00.000Z"},
      {EntityKind::Bookmark, 'b', "deleted_at", "2026-02-30T08:00:00.000Z", "2026-02-01T08:00:00.000Z"},
      {EntityKind::Bookmark, 'b', "reading_at", "2026-02-01T08:00:00Z", "2026-02-01T08:00:00.000Z"},
      {EntityKind::Bookmark, 'b', "read_at", "1", "2026-02-01T08:00:00.000Z"},
      {EntityKind::Bookmark, 'b', "site_name", huge, "Example"},
      {EntityKind::Collection, 'c', "name", "", "Later"},
      {EntityKind::Collection, 'c', "name", "  Padded ", "Later still"},
      {EntityKind::Collection, 'c', "icon", huge, "book"},
      {EntityKind::Tag, 'a', "name", "Rust", "rust-lang"},
      {EntityKind::Tag, 'a', "name", "two\nlines", "rust-lang2"},
      {EntityKind::Feed, 'f', "url", "file:///feed.xml", "https://feed.example/atom"},
  };
  // Runs on across the cases, two clocks to each: 1 and 2 for the first, 3 and 4 for the second. A
  // refused value is therefore newer than whatever the field took before, and can't have lost by
  // its clock.
  std::uint64_t n = 0;
  for (const auto& c : cases) {
    // Cut to 40 characters to keep the huge texts out of the failure output.
    SCOPED_TRACE(std::string(c.field) + " " + c.refused.substr(0, 40));
    const std::string uid = record_uid(c.kind, 1);
    const RecordTable& table = *table_of_entity(static_cast<std::int64_t>(c.entity));
    // `fields` and `columns` run in parallel, so the position of the name sent by a peer gives the
    // column to read. Each case must name a field of its own table, since the position is used
    // without a check.
    const auto place =
        static_cast<std::size_t>(std::ranges::find(table.fields, std::string_view(c.field)) - table.fields.begin());
    // Optional columns such as `triaged_at` may start as null; the substitute text lets them be
    // compared like the others.
    const auto column = [&] {
      return text(fmt::format("SELECT coalesce({}, '<null>') FROM {} WHERE id = 1", table.columns[place], table.table));
    };
    const std::string before = column();
    EXPECT_EQ(apply({record(c.entity, uid, {change(c.field, c.refused, ++n)})}), ApplyOutcome{});
    EXPECT_EQ(column(), before);
    // The same field must still accept a good value afterwards, which shows that the refusal left
    // nothing behind to block it.
    apply({record(c.entity, uid, {change(c.field, c.taken, ++n)})});
    EXPECT_EQ(column(), c.taken);
  }
}

} // namespace
} // namespace tessalytack::sync
