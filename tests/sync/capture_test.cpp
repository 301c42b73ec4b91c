// The capture triggers on a real library file: what each write records, and when nothing is.
#include "db/rows.hpp"
#include "library_db/library_functions.hpp"
#include "sync/capture.hpp"
#include "sync/replica.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

namespace tessalytack::sync {
namespace {

using ClockRow = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>; // entity, row, field, counter

// Written in the lower-case, hyphenated form that ReplicaId::text() returns, so the identity test
// can compare with it directly.
constexpr std::string_view kReplica = "0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f";

// Each test gets its own library file in a temporary directory, already holding a bookmark with
// two tags. Tests call turn_sync_on when they want writes recorded, make plain SQL changes, and
// read back the clock rows and tombstones the triggers left.
class Capture : public ::testing::Test {
protected:
  // These rows are written before sync is on and so carry no clocks. That lets the tests expect
  // the first recorded change to have counter 1.
  void SetUp() override {
    connection_.emplace(testing::open_fresh_library(dir_ / "tessalytack.db"));
    ASSERT_TRUE(db().execute_batch(R"sql(
      INSERT INTO tags (id, uid, name, created_at) VALUES (1, 't1', 'rust', 't'), (2, 't2', 'tools', 't');
      INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at)
        VALUES (1, 'b1', 'https://a.example/', 'Alpha', 'a.example', 't', 't');
      INSERT INTO bookmark_tags VALUES (1, 1), (1, 2);
    )sql"));
  }
  db::Connection& db() { return *connection_; }

  // Gives the library a replica, as turning sync on does, and attaches capture to match.
  void turn_sync_on() {
    // The order matters: sync_vector takes its origin id from sync_origins, and attach_capture
    // comes last because it reads the stored replica to decide whether capture is on.
    ASSERT_TRUE(db::execute(db(), "INSERT INTO sync_meta (key, value) VALUES ('replica', ?1), ('hlc', 0)", kReplica));
    ASSERT_TRUE(db::execute(db(), "INSERT INTO sync_origins (origin) VALUES (?1)", kReplica));
    ASSERT_TRUE(db().execute_batch("INSERT INTO sync_vector SELECT id, 0 FROM sync_origins;"));
    ASSERT_TRUE(attach_capture(db()));
    ASSERT_EQ(db::query_value<std::int64_t>(db(), "SELECT zq_sync_capture()"), 1);
  }
  // Sorting by counter puts the rows in the order they were recorded, so a test can compare the
  // whole list or just its last row.
  std::vector<ClockRow> clock_rows() {
    auto rows = db::query_rows(db(), "SELECT entity, row, field, counter FROM sync_clock ORDER BY counter",
                               [](const db::Row& r) -> std::expected<ClockRow, db::DbError> {
                                 return ClockRow{TRY(r.get<std::int64_t>(0)), TRY(r.get<std::int64_t>(1)),
                                                 TRY(r.get<std::int64_t>(2)), TRY(r.get<std::int64_t>(3))};
                               });
    EXPECT_TRUE(rows) << rows.error().message;
    // After a failed query the list is empty, so the caller's comparison fails instead of reading
    // a missing value.
    return rows ? *rows : std::vector<ClockRow>{};
  }
  // Serves for any single integer, including stored clocks and counters, not only for counts.
  std::int64_t count(const std::string& sql) { return *db::query_value<std::int64_t>(db(), sql); }
  // Every clock handed out so far, in counter order (clock rows and tombstones alike).
  std::vector<std::int64_t> clocks_in_counter_order() {
    // UNION ALL keeps duplicates, so a clock given out twice shows up as two equal neighbours.
    // Tombstones written without a clock are left out.
    return *db::query_rows(db(),
                           "SELECT hlc FROM (SELECT hlc, counter FROM sync_clock UNION ALL "
                           "SELECT hlc, counter FROM tombstones WHERE hlc IS NOT NULL) ORDER BY counter",
                           db::column<std::int64_t>(0));
  }

  testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

TEST_F(Capture, InsertUpdateAndDeleteRecordTheirClocks) {
  turn_sync_on();
  const std::int64_t origin = *db::query_value<std::int64_t>(db(), "SELECT zq_sync_origin()");

  ASSERT_TRUE(db::execute(db(), "INSERT INTO bookmarks (id, uid, url, title, domain, created_at, updated_at) "
                                "VALUES (2, 'b2', 'https://b.example/', 'Beta', 'b.example', 't', 't')"));
  // An insert is one clock row with field -1 standing for the whole record, not one row per
  // column.
  EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{2, 2, -1, 1}}));
  EXPECT_EQ(count("SELECT counter FROM sync_vector"), 1);
  // The trigger stores the latest counter and clock along with the change, which is what lets
  // another connection carry on from them.
  EXPECT_EQ(count("SELECT value FROM sync_meta WHERE key = 'hlc'"), count("SELECT hlc FROM sync_clock"));
  EXPECT_EQ(count("SELECT origin FROM sync_clock"), origin);

  // Writing the same values, or only derived columns, records nothing.
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET url = url, title = title, notes = notes, is_favorite = "
                                "is_favorite, reading_progress = reading_progress WHERE id = 2"));
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET domain = 'x', url_key = 'k', revision = 5, updated_at = 'u', "
                                "title_key = x'01' WHERE id = 2"));
  EXPECT_EQ(clock_rows().size(), 1u);

  // One row per changed field, each with its own, rising clock.
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET title = 'Beta 2', notes = 'n' WHERE id = 2"));
  EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{2, 2, -1, 1}, {2, 2, 1, 2}, {2, 2, 5, 3}}));
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET reading_progress = 0.5, site_name = 'B' WHERE id = 2"));
  // Two fields changed, so counters 4 and 5 were used, one for each.
  EXPECT_EQ(clock_rows().back(), (ClockRow{2, 2, 16, 5}));
  // Sorted with no equal neighbours means strictly rising.
  const auto clocks = clocks_in_counter_order();
  EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end()) &&
              std::adjacent_find(clocks.begin(), clocks.end()) == clocks.end());

  // Deleting a tagged bookmark: only its tombstone, and its clocks go with it.
  ASSERT_TRUE(db::execute(db(), "INSERT INTO bookmark_tags VALUES (2, 1)"));
  // A link clock has entity 3, the bookmark's id as its row and the tag's id as its field: here
  // bookmark 2 and tag 1.
  EXPECT_EQ(clock_rows().back(), (ClockRow{3, 2, 1, 6}));
  ASSERT_TRUE(db::execute(db(), "DELETE FROM bookmarks WHERE id = 2"));
  // Link clocks carry the bookmark's id as their row, so this one condition covers the bookmark's
  // own clocks and those of its links.
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock WHERE entity IN (2, 3) AND row = 2"), 0);
  auto tombstone = db::query_row(
      db(), "SELECT kind, deleted_at = purged_at, counter, merged_into IS NULL FROM tombstones WHERE uid = 'b2'",
      [](const db::Row& r) -> std::expected<std::tuple<std::string, bool, std::int64_t, bool>, db::DbError> {
        return std::tuple{TRY(r.get<std::string>(0)), TRY(r.get<bool>(1)), TRY(r.get<std::int64_t>(2)),
                          TRY(r.get<bool>(3))};
      });
  ASSERT_TRUE(tombstone) << tombstone.error().message;
  // Counter 7 follows directly on the link's 6: the link that goes with the bookmark takes no
  // counter of its own. The two times are equal because the bookmark was never in the trash.
  EXPECT_EQ(*tombstone, (std::tuple<std::string, bool, std::int64_t, bool>{"bookmark", true, 7, true}));
  EXPECT_EQ(count("SELECT counter FROM sync_vector"), 7);
}

TEST_F(Capture, TrashTimesLinksTagsAndRepeatedTombstones) {
  turn_sync_on();
  // A tag taken off a bookmark while both exist leaves a link clock as the record of it.
  ASSERT_TRUE(db::execute(db(), "DELETE FROM bookmark_tags WHERE bookmark_id = 1 AND tag_id = 2"));
  // The link row itself is gone; only this clock still tells that tag 2 was removed from bookmark
  // 1.
  EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{3, 1, 2, 1}}));

  // Deleting a tag: its tombstone, and every clock of it and of its links is gone.
  ASSERT_TRUE(db::execute(db(), "DELETE FROM tags WHERE id = 2"));
  // The remaining link clock names tag 2 in its field column, with the bookmark as its row, so
  // clearing up after a tag has to look there and not only at rows of the tag itself.
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tombstones WHERE uid = 't2' AND kind = 'tag'"), 1);

  // A bookmark deleted from the trash keeps its trash time; a merged tombstone gets the new clock.
  ASSERT_TRUE(db().execute_batch(
      "UPDATE bookmarks SET deleted_at = '2026-01-02T03:04:05.678Z' WHERE id = 1;"
      "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, merged_into) VALUES ('b1', 'bookmark', 'old', "
      "'old', 'b9');"));
  ASSERT_TRUE(db::execute(db(), "DELETE FROM bookmarks WHERE id = 1"));
  auto kept = db::query_row(
      db(), "SELECT deleted_at, purged_at, merged_into IS NULL, hlc IS NOT NULL FROM tombstones WHERE uid = 'b1'",
      [](const db::Row& r) -> std::expected<std::tuple<std::string, std::string, bool, bool>, db::DbError> {
        return std::tuple{TRY(r.get<std::string>(0)), TRY(r.get<std::string>(1)), TRY(r.get<bool>(2)),
                          TRY(r.get<bool>(3))};
      });
  ASSERT_TRUE(kept) << kept.error().message;
  // The uid already had a tombstone, and its two times win over the bookmark's own trash time. The
  // merge target is cleared, since this is now a plain deletion, and the clock that was missing is
  // filled in.
  EXPECT_EQ(*kept, (std::tuple<std::string, std::string, bool, bool>{"old", "old", true, true}));

  // Here no tombstone exists beforehand, so the trash time is what ends up in deleted_at.
  ASSERT_TRUE(db::execute(db(), "INSERT INTO bookmarks (uid, url, title, domain, deleted_at, created_at, updated_at) "
                                "VALUES ('b3', 'https://c.example/', 'C', 'c.example', '2026-01-02T03:04:05.678Z', "
                                "'t', 't')"));
  ASSERT_TRUE(db::execute(db(), "DELETE FROM bookmarks WHERE uid = 'b3'"));
  EXPECT_EQ(db::query_value<std::string>(db(), "SELECT deleted_at FROM tombstones WHERE uid = 'b3'"),
            "2026-01-02T03:04:05.678Z");
}

TEST_F(Capture, ClocksNeverRepeatNorGoDownWhateverTheWallDoes) {
  turn_sync_on();
  // Wall times in milliseconds that stand still, go back and move on. The first five rounds all
  // stay at or below 5000, so their 15 clocks run from 327680000 to 327680014; wall 6000 then
  // jumps to 393216000.
  const std::int64_t walls[] = {5000, 5000, 5000, 4000, 1000, 6000, 6000, 7000};
  int n = 0;
  for (const std::int64_t wall : walls) {
    ASSERT_TRUE(sync_control(db(), "wall", wall));
    ASSERT_TRUE(db::execute(db(), "INSERT INTO collections (uid, name, created_at) VALUES (?1, ?1, 't')",
                            fmt::format("c{}", ++n)));
    // Two changed fields take two clocks, which with the insert makes three for each wall time.
    ASSERT_TRUE(db::execute(db(), "UPDATE collections SET color = 'green', icon = 'star' WHERE uid = ?1",
                            fmt::format("c{}", n)));
  }
  // A second connection continues above what the first stored.
  auto other = db::Connection::open(dir_ / "tessalytack.db", db::OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  // attach_capture is not called for this connection, so registering the functions has to be
  // enough to get its write recorded; otherwise the total below would be 24.
  ASSERT_TRUE(library_db::register_library_functions(*other));
  // A wall time far behind the first connection's, so only the stored clock can lift the new one
  // above the earlier ones.
  ASSERT_TRUE(sync_control(*other, "wall", 1000));
  ASSERT_TRUE(db::execute(*other, "INSERT INTO tags (uid, name, created_at) VALUES ('t9', 'late', 't')"));

  const auto clocks = clocks_in_counter_order();
  // Eight rounds of three clocks, plus one for the tag written by the second connection.
  ASSERT_EQ(clocks.size(), 8u * 3 + 1);
  EXPECT_TRUE(std::is_sorted(clocks.begin(), clocks.end()));
  EXPECT_EQ(std::adjacent_find(clocks.begin(), clocks.end()), clocks.end());
  EXPECT_EQ(clocks.front(), 5000 << 16);
  // The first connection ended at 458752002, the third clock of wall 7000, and the second one goes
  // on with 458752003.
  EXPECT_EQ(clocks.back(), clocks[clocks.size() - 2] + 1);
  // Counters carry on across connections as well: one that began its own count would have given
  // the tag counter 1.
  EXPECT_EQ(count("SELECT max(counter) FROM sync_clock"), 25);
}

TEST_F(Capture, NothingIsRecordedWithCaptureOffOrWhileApplying) {
  // No replica: attached with capture off.
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET title = 'Off' WHERE id = 1"));
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock"), 0);

  turn_sync_on();
  {
    auto applying = begin_applying(db());
    ASSERT_TRUE(applying);
    ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET title = 'Remote' WHERE id = 1"));
    ASSERT_TRUE(db::execute(db(), "INSERT INTO tags (uid, name, created_at) VALUES ('t3', 'remote', 't')"));
  }
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock"), 0);
  ASSERT_TRUE(db::execute(db(), "UPDATE bookmarks SET title = 'Local' WHERE id = 1"));
  // Counter 1 shows that the writes made while applying used up no counter, besides leaving no
  // clock row.
  EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{2, 1, 1, 1}}));

  // With capture off a delete records no tombstone, but the record's clocks still go.
  ASSERT_TRUE(set_capture(db(), false));
  ASSERT_TRUE(db::execute(db(), "DELETE FROM bookmarks WHERE id = 1"));
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM tombstones"), 0);
}

TEST_F(Capture, ReplicaIdentityIsReadStrictly) {
  EXPECT_EQ(read_replica(db()).value_or(std::nullopt), std::nullopt);
  turn_sync_on();
  auto replica = read_replica(db());
  // Two layers are checked: that the read succeeded, and that it found an identity.
  ASSERT_TRUE(replica && *replica);
  EXPECT_EQ((*replica)->text(), kReplica);

  // Upper case without hyphens, braces and the urn prefix are all accepted, and text() brings each
  // to the one stored form.
  for (const char* form : {"0B6F3C4E9D2A4C1B8E7F5A6B7C8D9E0F", "{0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f}",
                           "urn:uuid:0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f"}) {
    auto parsed = ReplicaId::parse(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed->text(), kReplica) << form;
  }

  ASSERT_TRUE(db::execute(db(), "UPDATE sync_meta SET value = 'not-a-uuid' WHERE key = 'replica'"));
  // A value that is present but unreadable is an error, unlike a missing one, which just means
  // sync is off. Treating both alike would stop recording local changes with no sign of it.
  auto damaged = attach_capture(db());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("damaged sync data: ")) << damaged.error().message();
  // The connection keeps the capture state it had.
  EXPECT_EQ(db::query_value<std::int64_t>(db(), "SELECT zq_sync_capture()"), 1);
}

} // namespace
} // namespace tessalytack::sync
