// The sync store on libraries made by the program's migrations: turning sync on, the baseline,
// the clock order and vector operations, the clock rows, and the library's sync state.
#include "sync/replica.hpp"
#include "sync/store/clocks.hpp"
#include "sync/store/library_state.hpp"
#include "sync/store/store.hpp"
#include "transfer/automatic_backup.hpp"

#include "support/temp_env.hpp"

#include "sync_library.hpp"

#include <tuple>
#include <vector>

namespace tessalytack::sync {
namespace {

using testing::kOtherReplica;
using testing::kOwnReplica;
using testing::record_uid;
using testing::uuid;

using ClockRow = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>; // entity, row, field, counter

// Starts from a migrated library with sync still off, so a test can fill it before turning sync
// on.
class SyncStore : public testing::SyncLibrary {
protected:
  // Rows come back ordered by entity, row and field, so tests can compare the whole list. The
  // record's own clock has field -1 and sorts ahead of its field rows. A failed query is reported
  // and gives an empty list.
  std::vector<ClockRow> clock_rows() {
    auto rows = db::query_rows(db(), "SELECT entity, row, field, counter FROM sync_clock ORDER BY entity, row, field",
                               [](const db::Row& r) -> std::expected<ClockRow, db::DbError> {
                                 return ClockRow{TRY(r.get<std::int64_t>(0)), TRY(r.get<std::int64_t>(1)),
                                                 TRY(r.get<std::int64_t>(2)), TRY(r.get<std::int64_t>(3))};
                               });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<ClockRow>{};
  }
  // The query names no origin, so the result is this library's counter only while sync_vector
  // holds just its own row.
  std::int64_t own_counter() { return count("SELECT counter FROM sync_vector"); }
};

TEST_F(SyncStore, TurningOnTwiceKeepsOneIdentity) {
  sql("BEGIN IMMEDIATE");
  ASSERT_TRUE(turn_on_sync(db(), kOwnReplica));
  // 77 is a marker: if the second turn_on_sync started the clock afresh, the value would be gone
  // and later clocks could fall behind ones already given out.
  sql("UPDATE sync_meta SET value = 77 WHERE key = 'hlc'");
  ASSERT_TRUE(turn_on_sync(db(), kOwnReplica));
  sql("COMMIT");
  EXPECT_EQ(count("SELECT count(*) FROM sync_meta"), 2);
  EXPECT_EQ(count("SELECT value FROM sync_meta WHERE key = 'hlc'"), 77);
  EXPECT_EQ(count("SELECT count(*) FROM sync_origins"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_vector"), 1);
  // The same connection records from now on.
  EXPECT_EQ(count("SELECT zq_sync_capture()"), 1);
  // The SQL function gives the integer id from sync_origins, not the replica's text. The clock
  // rows refer to replicas by that same kind of id.
  EXPECT_EQ(count("SELECT zq_sync_origin()"), count("SELECT id FROM sync_origins"));

  // A library keeps its first identity: another replica is refused with an error, and the stored
  // one is still read back afterwards.
  const auto other = turn_on_sync(db(), kOtherReplica);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            fmt::format("the library is replica {}, not {}", kOwnReplica.text(), kOtherReplica.text()));
  EXPECT_EQ(read_replica(db()).value(), kOwnReplica);
}

TEST_F(SyncStore, TurningOnNeedsTheSyncTablesAndRegistersCapture) {
  // sync_meta alone is enough to decide: with it gone, turn_on_sync reports missing tables
  // although the migrations made the others.
  sql("DROP TABLE sync_meta");
  const auto missing = turn_on_sync(db(), kOwnReplica);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the library has no sync tables");

  // A connection that never had the capture functions gets them.
  auto fresh = db::Connection::open_in_memory();
  ASSERT_TRUE(fresh);
  // These three tables are enough for turn_on_sync to succeed; the clock and tombstone tables are
  // not needed until records are stamped.
  ASSERT_TRUE(fresh->execute_batch("CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;"
                                   "CREATE TABLE sync_origins (id INTEGER PRIMARY KEY, origin TEXT NOT NULL UNIQUE);"
                                   "CREATE TABLE sync_vector (origin INTEGER PRIMARY KEY, counter INTEGER NOT NULL);"));
  ASSERT_TRUE(turn_on_sync(*fresh, kOwnReplica));
  EXPECT_EQ(db::query_value<std::int64_t>(*fresh, "SELECT zq_sync_capture()"), 1);
}

TEST_F(SyncStore, BaselineStampsEveryRecordInOrder) {
  // The baseline has to get through a library that lacks this table.
  sql("DROP TABLE feeds");
  add_tag(1, "rust");
  add_tag(2, "tools");
  // The ids go in as 3, 1, 2, so the counters expected below show that stamping follows the row id
  // and not the order of insertion.
  add_bookmark(3, "Gamma");
  add_bookmark(1, "Alpha");
  add_bookmark(2, "Beta");
  add_link(2, 1);
  // Made before sync: a clock-less tombstone, and one that has a clock already.
  sql("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('" + record_uid('b', 8) +
      "', 'bookmark', 'd', 'p');"
      "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter) VALUES ('" +
      record_uid('b', 9) +
      "', 'bookmark', 'd', 'p', 5, 9, 4);"
      "INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('" +
      record_uid('a', 7) + "', 'tag', 'd', 'p');");
  turn_on();
  // Counters run on across the entities: tags take 1 and 2, bookmarks 3 to 5, and the link 6. The
  // link's clock has the bookmark id 2 as its row and the tag id 1 as its field, where a record's
  // own clock has -1.
  EXPECT_EQ(
      clock_rows(),
      (std::vector<ClockRow>{{1, 1, -1, 1}, {1, 2, -1, 2}, {2, 1, -1, 3}, {2, 2, -1, 4}, {2, 3, -1, 5}, {3, 2, 1, 6}}));
  // In insertion order: the first tombstone follows the link with 7, the second already had a
  // clock and keeps its 4, and the third gets 8. Tombstones are numbered in one run whatever their
  // kind.
  auto tombstones = db::query_rows(db(), "SELECT counter FROM tombstones ORDER BY rowid", db::column<std::int64_t>(0));
  EXPECT_EQ(tombstones.value(), (std::vector<std::int64_t>{7, 4, 8}));
  EXPECT_EQ(own_counter(), 8);
  // Tombstones are stamped last, so the newest hlc among them must also be the stored clock. Were
  // the stored value behind, the next edit could get a clock no later than one in use.
  EXPECT_EQ(count("SELECT value FROM sync_meta WHERE key = 'hlc'"), count("SELECT max(hlc) FROM tombstones"));

  // An edit since leaves a field row; the next baseline keeps only the record's own clock.
  sql("UPDATE bookmarks SET title = 'Alpha 2' WHERE id = 1");
  // One row is the record's own clock, the other that of the edited title.
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock WHERE entity = 2 AND row = 1"), 2);
  ASSERT_TRUE(baseline(db()));
  // Read with the next check: one row is left in total and it is the one with field -1, so the
  // title's row was folded away.
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock WHERE entity = 2 AND row = 1 AND field = -1"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock WHERE entity = 2 AND row = 1"), 1);
}

TEST_F(SyncStore, BaselineWithoutAnOriginWritesNothing) {
  // Gives the baseline something to stamp; in an empty library the zero count below would prove
  // nothing.
  add_tag(1, "rust");
  const auto off = baseline(db());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "sync is not turned on for this library");
  EXPECT_EQ(count("SELECT count(*) FROM sync_clock"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sync_meta"), 0);
}

// Stored values are kept below 2^63 (the readers of the wire refuse more); the largest one still
// gives a later clock and a higher counter.
TEST_F(SyncStore, ClocksAtTheTopOfTheStoredRangeStillAdvance) {
  turn_on();
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  sql(fmt::format("UPDATE sync_meta SET value = {} WHERE key = 'hlc'", kTop));
  const auto clock = next_clock(db());
  ASSERT_TRUE(clock) << clock.error().message();
  // The stored hlc is far ahead of real time, so the new one is the stored value plus one: 2^63 -
  // 1 becomes 2^63. The cast comes before the addition because adding one to the signed maximum
  // would overflow.
  EXPECT_EQ(clock->hlc, static_cast<std::uint64_t>(kTop) + 1);
  const Clock read_back{clock->hlc, kOwnReplica, clock->counter};
  // Read as signed, 2^63 would be negative and look older. Both clocks name the same replica, so
  // the answer rests on the hlc alone.
  EXPECT_TRUE(clock_newer(read_back, Clock{static_cast<std::uint64_t>(kTop), kOwnReplica, 1}));
}

TEST(SyncClocks, OrderAndVectors) {
  // The ids differ only in their first byte, which makes the order a < b < c.
  const Uuid a = uuid("0a000000-0000-4000-8000-000000000000");
  const Uuid b = uuid("0b000000-0000-4000-8000-000000000000");
  const Uuid c = uuid("0c000000-0000-4000-8000-000000000000");
  // Counters take no part; on equal hlc the larger replica wins, whatever the counters.
  EXPECT_FALSE(clock_newer({5, a, 1}, {5, a, 9}));
  EXPECT_FALSE(clock_newer({5, a, 9}, {5, a, 1}));
  EXPECT_TRUE(clock_newer({5, b, 1}, {5, a, 9}));
  EXPECT_FALSE(clock_newer({5, a, 9}, {5, b, 1}));
  // hlc compares unsigned.
  EXPECT_TRUE(clock_newer({std::uint64_t{1} << 63, a, 1}, {5, b, 1}));

  // A replica absent from the vector counts as 0, so counter 0 is covered and counter 1 is not.
  EXPECT_TRUE(vector_covers({}, {1, a, 0}));
  EXPECT_FALSE(vector_covers({}, {1, a, 1}));
  // The bound is inclusive: having seen up to 5 covers 5 but not 6.
  EXPECT_TRUE(vector_covers({{a, 5}}, {1, a, 5}));
  EXPECT_FALSE(vector_covers({{a, 5}}, {1, a, 6}));

  VersionVector target{{a, 5}, {b, 1}};
  // Merging keeps the larger counter per replica: 3 does not lower a's 5, and b, which the other
  // map lacks, stays.
  merge_vector_map(target, {{a, 3}});
  EXPECT_EQ(target, (VersionVector{{a, 5}, {b, 1}}));
  merge_vector_map(target, {{c, 2}});
  EXPECT_EQ(target, (VersionVector{{a, 5}, {b, 1}, {c, 2}}));

  SeenCounters seen;
  // The result tells whether the stored counter rose, so an equal or lower value gives false and
  // leaves the 4 in place.
  EXPECT_TRUE(raise_seen_counter(seen, a, b, 4));
  EXPECT_FALSE(raise_seen_counter(seen, a, b, 4));
  EXPECT_FALSE(raise_seen_counter(seen, a, b, 3));
  EXPECT_EQ(seen.at({a, b}), 4u);
  // The pair is ordered: (b, a) is a separate entry from (a, b), so 1 counts as a rise although
  // the other entry holds 4.
  EXPECT_TRUE(raise_seen_counter(seen, b, a, 1));
}

TEST_F(SyncStore, ClockRowsAreKeptCompact) {
  turn_on();
  const RowClock x{100, 1, 10};
  const RowClock y{200, 1, 11};
  // Three of the four fields share x, so x is stored once as the record's clock under field -1,
  // although y is later. Only field 3 differs and needs its own row: two rows in place of four.
  ASSERT_TRUE(replace_record_clocks(db(), 2, 7, {{0, x}, {1, x}, {2, x}, {3, y}}));
  EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{2, 7, -1, 10}, {2, 7, 3, 11}}));
  // Field 1 has no row of its own and falls back to the record's clock; field 3 finds its own row
  // first.
  EXPECT_EQ(field_clock(db(), 2, 7, 1).value(), x);
  EXPECT_EQ(field_clock(db(), 2, 7, 3).value(), y);
  // A record without any clock rows is a normal answer, an empty optional and not an error.
  EXPECT_EQ(field_clock(db(), 2, 8, 3).value(), std::nullopt);
  // One each: the later clock stands for the record, in either order of the list.
  for (const auto& fields : {std::vector<std::pair<std::int64_t, RowClock>>{{0, x}, {4, y}},
                             std::vector<std::pair<std::int64_t, RowClock>>{{4, y}, {0, x}}}) {
    // With one field each, y stands for the record because 200 is later than 100, and field 0
    // keeps x. The call replaces the whole set, so the row for field 3 from before must be gone
    // too.
    ASSERT_TRUE(replace_record_clocks(db(), 2, 7, fields));
    EXPECT_EQ(clock_rows(), (std::vector<ClockRow>{{2, 7, -1, 11}, {2, 7, 0, 10}}));
  }
  // An empty list clears the record's clocks.
  ASSERT_TRUE(replace_record_clocks(db(), 2, 7, {}));
  EXPECT_TRUE(clock_rows().empty());
}

TEST_F(SyncStore, OriginsVectorsTombstonesAndLinks) {
  turn_on();
  auto origins = load_origins(db());
  ASSERT_TRUE(origins);
  // The replica is new here and gets an id. origins is updated along with it, so the second call
  // returns the same id and clock_of_row can turn that id back into the replica.
  const std::int64_t other = origin_id(*origins, db(), kOtherReplica).value();
  EXPECT_EQ(origin_id(*origins, db(), kOtherReplica).value(), other);
  EXPECT_EQ(clock_of_row(*origins, RowClock{3, other, 4}).value(), (Clock{3, kOtherReplica, 4}));
  // An id with no replica behind it is reported as damage, since a clock without its replica could
  // not be ordered.
  EXPECT_EQ(clock_of_row(*origins, RowClock{3, 99, 4}).error().message(), "damaged sync data: no replica 99");

  const Uuid third = uuid("33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(store_vector_merge(db(), {{kOwnReplica, 0}, {kOtherReplica, 9}, {third, 2}}));
  // 4 is below the stored 9 and changes nothing, and replicas the map does not name keep their
  // counters. Stored counters never go down in a merge.
  ASSERT_TRUE(store_vector_merge(db(), {{kOtherReplica, 4}}));
  EXPECT_EQ(load_vector(db()).value(), (VersionVector{{kOwnReplica, 0}, {kOtherReplica, 9}, {third, 2}}));

  const Uuid uid = uuid(record_uid('b', 5));
  ASSERT_TRUE(upsert_tombstone(db(), kBookmarksTable, uid, RowClock{1, other, 1}, third, "2026-01-01"));
  // A second tombstone for the same uid replaces the clock and clears merged_into, but the row
  // keeps its first kind and deletion time, as the count below shows.
  ASSERT_TRUE(upsert_tombstone(db(), kTagsTable, uid, RowClock{2, other, 2}, std::nullopt, "later"));
  const auto state = read_tombstone(db(), uid).value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->clock, (RowClock{2, other, 2}));
  EXPECT_EQ(state->merged_into, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM tombstones WHERE kind = 'bookmark' AND deleted_at = '2026-01-01'"), 1);
  sql("INSERT INTO tombstones (uid, kind, deleted_at, purged_at) VALUES ('" + record_uid('b', 6) +
      "', 'bookmark', 'd', 'p')");
  // Two levels of absence: the tombstone is there, but its clock is empty because it was written
  // without one.
  EXPECT_EQ(read_tombstone(db(), uuid(record_uid('b', 6))).value()->clock, std::nullopt);
  sql("UPDATE tombstones SET merged_into = 'nonsense' WHERE uid = '" + record_uid('b', 6) + "'");
  // An unreadable merged_into is an error and not an empty value, which would pass for a plain
  // deletion. Only the start of the message is compared, as the parser's own reason follows it.
  EXPECT_TRUE(read_tombstone(db(), uuid(record_uid('b', 6)))
                  .error()
                  .message()
                  .starts_with("damaged sync data: uid nonsense: "));

  add_tag(1, "rust");
  add_bookmark(1, "Alpha");
  EXPECT_EQ(row_of_uid(db(), kTagsTable, uuid(record_uid('a', 1))).value(), 1);
  EXPECT_EQ(uid_of_row(db(), kBookmarksTable, 1).value(), uuid(record_uid('b', 1)));
  // An unknown row is a successful lookup with an empty result.
  EXPECT_EQ(uid_of_row(db(), kBookmarksTable, 2).value(), std::nullopt);
  // set_link states the wanted end result, so repeating it succeeds both when the link is already
  // there and when it is already gone.
  ASSERT_TRUE(set_link(db(), 1, 1, true));
  ASSERT_TRUE(set_link(db(), 1, 1, true));
  EXPECT_TRUE(link_exists(db(), 1, 1).value());
  ASSERT_TRUE(set_link(db(), 1, 1, false));
  ASSERT_TRUE(set_link(db(), 1, 1, false));
  EXPECT_FALSE(link_exists(db(), 1, 1).value());
}

TEST_F(SyncStore, LibraryStateKeepsHubAndRosterAndNoKey) {
  turn_on();
  const Uuid hub = uuid("0b6f3c4e-9d2a-4c1b-8e7f-5a6b7c8d9e0f");
  const Uuid low = uuid("01000000-0000-4000-8000-000000000000");
  Roster roster{hub, {}};
  roster_put(roster, RosterEntry{hub, DeviceKey{2}});
  // Put in after the hub but with a lower id, so it comes first in the stored text expected below.
  roster_put(roster, RosterEntry{low, DeviceKey{1}});
  const LibraryState state{EpochKey{LibraryKey{7}, 3}, hub, roster};
  ASSERT_TRUE(save_library_state(db(), state));
  // The text is compared exactly, which pins the member order, the device order and the encoding.
  // Each key is 32 bytes written as 44 characters of base64: a first byte of 1 gives AQ, a first
  // byte of 2 gives Ag, and the zero bytes after it give the run of A.
  EXPECT_EQ(db::query_value<std::string>(db(), "SELECT value FROM sync_meta WHERE key = 'roster'").value(),
            "{\"hub\":\"" + hub.text() + "\",\"devices\":[{\"id\":\"" + low.text() + "\",\"key\":\"AQ" +
                std::string(41, 'A') + "=\"},{\"id\":\"" + hub.text() + "\",\"key\":\"Ag" + std::string(41, 'A') +
                "=\"}]}");
  // The key stays out of the library file, so it never travels in a copy of it.
  EXPECT_EQ(count("SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
  EXPECT_EQ(load_library_state(db()).value(), (LibraryState{std::nullopt, hub, roster}));

  // Saving an empty state removes the hub and roster rows; the two rows left are those that
  // turning sync on wrote.
  ASSERT_TRUE(save_library_state(db(), LibraryState{}));
  EXPECT_EQ(load_library_state(db()).value(), LibraryState{});
  EXPECT_EQ(count("SELECT count(*) FROM sync_meta"), 2);
}

TEST_F(SyncStore, LegacyKeyRowsAreReadStrictly) {
  turn_on();
  const std::string key = "BwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  // Writes both rows, replacing those of the call before, and loads the state, so each case below
  // differs from a good pair in one value.
  const auto with = [&](std::string_view key_text, std::string_view epoch) {
    sql(fmt::format("INSERT OR REPLACE INTO sync_meta VALUES ('library_key', '{}'), ('key_epoch', '{}')", key_text,
                    epoch));
    return load_library_state(db());
  };
  EXPECT_EQ(with(key, "3").value().library_key, (EpochKey{LibraryKey{7}, 3}));
  // A leading plus sign is accepted, and the largest 32-bit value is still in range.
  EXPECT_EQ(with(key, "+7").value().library_key, (EpochKey{LibraryKey{7}, 7}));
  EXPECT_EQ(with(key, "4294967295").value().library_key->epoch, 4294967295u);
  // The key is good in these cases, so the epoch is at fault: negative, one past the 32-bit
  // maximum, trailing text, empty, a sign without digits, and a leading space.
  for (const char* epoch : {"-1", "4294967296", "7a", "", "+", " 7"})
    EXPECT_EQ(with(key, epoch).error().message(), "damaged sync data: sync_meta key_epoch") << epoch;
  // The first decodes to 31 bytes and the second to 33, though both have the 44 characters of a
  // good key. The other two are not whole base64 groups.
  for (const std::string& bad :
       {std::string(40, 'A') + "AA==", std::string(44, 'A'), std::string(43, 'A'), std::string("x")})
    EXPECT_EQ(with(bad, "3").error().message(), "damaged sync data: sync_meta library_key") << bad;
  // An epoch without its key is ignored.
  sql("DELETE FROM sync_meta WHERE key = 'library_key'");
  EXPECT_EQ(load_library_state(db()).value().library_key, std::nullopt);

  sql("INSERT INTO sync_meta VALUES ('hub', 'not a uuid')");
  EXPECT_EQ(load_library_state(db()).error().message(), "damaged sync data: sync_meta hub");
  // Repairs the hub so that the next error can come only from the roster.
  sql("UPDATE sync_meta SET value = '" + kOwnReplica.text() + "' WHERE key = 'hub'");
  // The repeated member has the same value both times, so nothing but the repetition itself can
  // cause the refusal.
  const std::string twice =
      "{\"hub\":\"" + kOwnReplica.text() + "\",\"hub\":\"" + kOwnReplica.text() + "\",\"devices\":[]}";
  sql("INSERT INTO sync_meta VALUES ('roster', '" + twice + "')");
  EXPECT_EQ(load_library_state(db()).error().message(), "damaged sync data: sync_meta roster");
}

// A legacy library's key rows stay behind in every backup copy, down to their bytes.
TEST_F(SyncStore, BackupCopiesLeaveTheLibraryKeyOut) {
  turn_on();
  const std::string key = "S2V5Qnl0ZXNUaGF0TXVzdFN0YXlPblRoaXNNYWNoaW4=";
  sql("INSERT INTO sync_meta VALUES ('library_key', '" + key + "'), ('key_epoch', '3'), ('hub', '" +
      kOwnReplica.text() + "')");
  const auto copy = transfer::make_manual_backup(db(), dir_ / "backups", values::UtcTime{});
  ASSERT_TRUE(copy) << copy.error();
  auto opened = db::Connection::open(*copy, db::OpenMode::ReadOnly);
  ASSERT_TRUE(opened);
  EXPECT_EQ(db::query_value<std::int64_t>(*opened, "SELECT count(*) FROM sync_meta WHERE key IN ('library_key', "
                                                   "'key_epoch')"),
            0);
  // The hub row must survive: the copy drops the key rows, not the whole sync state.
  EXPECT_EQ(db::query_value<std::string>(*opened, "SELECT value FROM sync_meta WHERE key = 'hub'"), kOwnReplica.text());
  // SQLite can leave a deleted row's content in the file's unused space, so a count of zero does
  // not prove that the key is gone. The raw bytes are searched as well.
  const std::string bytes = tessalytack::testing::read_file(*copy);
  EXPECT_EQ(bytes.find(key), std::string::npos);
  // The library itself keeps them for reading.
  EXPECT_EQ(count("SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 2);
}

TEST(SyncRoster, PutReplacesAndSortsRemoveTellsWhetherItFound) {
  const Uuid a = uuid("0a000000-0000-4000-8000-000000000000");
  const Uuid b = uuid("0b000000-0000-4000-8000-000000000000");
  Roster roster{a, {}};
  roster_put(roster, {b, DeviceKey{1}});
  roster_put(roster, {a, DeviceKey{2}});
  // b is already present, so its key changes from 1 to 3 and no second entry appears; a, put in
  // after b, still comes first.
  roster_put(roster, {b, DeviceKey{3}});
  EXPECT_EQ(roster.devices, (std::vector<RosterEntry>{{a, DeviceKey{2}}, {b, DeviceKey{3}}}));
  // Removing an unknown device gives false and leaves both entries in place.
  EXPECT_FALSE(roster_remove(roster, uuid("0c000000-0000-4000-8000-000000000000")));
  EXPECT_EQ(roster.devices.size(), 2u);
  EXPECT_TRUE(roster_remove(roster, a));
  EXPECT_EQ(roster.devices, (std::vector<RosterEntry>{{b, DeviceKey{3}}}));
}

} // namespace
} // namespace tessalytack::sync
