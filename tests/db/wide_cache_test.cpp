// The page cache widened or kept small for one large change, on a real file in a temp folder.
#include "db/wide_cache.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>

namespace tessalytack::db {
namespace {

// Measures how much of a large update SQLite keeps in its page cache and how much it writes out
// early, with the cache widened, narrowed or left alone. SetUp fills a table of 4000 rows that is
// far larger than the cache it then sets. The tests change every row in one transaction, read
// SQLite's own counters before the commit, and check that cache_size is back once the guard object
// is gone.
class WideCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Connection::open(dir_ / "wide.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    // About 2 MiB of rows and an index, against a cache of 64 KiB.
    ASSERT_TRUE(
        db().execute_batch("PRAGMA journal_mode = WAL;\n"
                           "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL, mark INTEGER);\n"
                           "CREATE INDEX t_body ON t(body, mark);\n"
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)\n"
                           "INSERT INTO t (id, body) SELECT i, printf('%.200c', char(65 + i % 26)) || i FROM n;\n"
                           "PRAGMA wal_checkpoint(TRUNCATE);\n"
                           "PRAGMA cache_size = -64;"));
  }
  Connection& db() { return *connection_; }
  // SQLite reports a negative size in KiB and a positive one in pages: -64 means 64 KiB, 2000
  // means 2000 pages.
  std::int64_t cache_size() { return *query_value<std::int64_t>(db(), "PRAGMA cache_size"); }

  // Pages written to the log before the commit while every row changes.
  int spilled_by_a_change_of_every_row(std::int64_t mark) {
    int spilled = 0;
    int highest = 0;
    // The last argument resets the counter, so the second reading holds only the spills of this
    // update and not those of earlier work on the connection.
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 1);
    auto transaction = Transaction::begin(db(), TransactionBehavior::Deferred);
    EXPECT_TRUE(transaction);
    EXPECT_TRUE(execute(db(), "UPDATE t SET mark = ?1", mark));
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &spilled, &highest, 1);
    EXPECT_TRUE(transaction->commit());
    return spilled;
  }

  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(WideCacheTest, ALargeChangeKeepsItsPagesUntilTheCommitAndTheUsualSizeComesBack) {
  // The baseline: the same update must spill with the usual cache, or the zero expected below
  // would prove nothing.
  ASSERT_GT(spilled_by_a_change_of_every_row(1), 0) << "the fixture must be larger than its cache";
  {
    auto wide = WideCache::open(db());
    ASSERT_TRUE(wide) << wide.error().message;
    const auto pages = *query_value<std::int64_t>(db(), "PRAGMA page_count");
    const auto page_size = *query_value<std::int64_t>(db(), "PRAGMA page_size");
    // Negating the KiB figure and multiplying by 1024 gives bytes. The widened cache must lie
    // between one and two times the size of the file, and a positive, page-based setting would
    // fail the lower bound.
    EXPECT_LE(-cache_size() * 1024, pages * page_size * 2);
    EXPECT_GE(-cache_size() * 1024, pages * page_size);
    EXPECT_EQ(spilled_by_a_change_of_every_row(2), 0);
  }
  EXPECT_EQ(cache_size(), -64);
  EXPECT_EQ(*query_value<std::int64_t>(db(), "SELECT count(*) FROM t WHERE mark = 2"), 4000);
}

TEST_F(WideCacheTest, ACacheAlreadyLargerThanTheFileIsLeftAsItIs) {
  // With SQLite's default page of 4096 bytes, 2000 pages are about 8 MB, well over the fixture's 2
  // MiB.
  ASSERT_TRUE(db().execute_batch("PRAGMA cache_size = 2000;"));
  {
    auto wide = WideCache::open(db());
    ASSERT_TRUE(wide);
    EXPECT_EQ(cache_size(), 2000);
  }
  EXPECT_EQ(cache_size(), 2000);
}

// Pages held in the cache while every row changes, in bytes, and how many were written to the
// log before the commit.
struct Held {
  std::int64_t bytes = 0;
  int spilled = 0;
};

TEST_F(WideCacheTest, ASmallCacheHoldsFewPagesOfALargeChangeAndTheUsualSizeComesBack) {
  ASSERT_TRUE(db().execute_batch("PRAGMA cache_size = -8192;"));
  // Runs the same update with the usual cache, or with a small one when small_kib is given, and
  // returns the counters read before the commit.
  const auto change = [&](std::int64_t mark, std::optional<std::int64_t> small_kib) {
    Held held;
    int highest = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &held.spilled, &highest, 1);
    // Declared before the transaction and so destroyed after it, which keeps the small cache in
    // place until the commit is done.
    std::optional<SmallCache> small;
    auto transaction = Transaction::begin(db(), TransactionBehavior::Deferred);
    EXPECT_TRUE(transaction);
    if (small_kib) {
      auto opened = SmallCache::open(db(), *small_kib);
      EXPECT_TRUE(opened) << opened.error().message;
      small.emplace(std::move(*opened));
    }
    EXPECT_TRUE(execute(db(), "UPDATE t SET mark = ?1", mark));
    int used = 0;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    held.bytes = used;
    sqlite3_db_status(db().handle(), SQLITE_DBSTATUS_CACHE_SPILL, &held.spilled, &highest, 1);
    EXPECT_TRUE(transaction->commit());
    return held;
  };
  const Held usual = change(1, std::nullopt);
  // With 8 MiB of cache the change must fit whole, without spills, so that the small figures below
  // can only come from SmallCache.
  ASSERT_GT(usual.bytes, 1024 * 1024) << "the fixture must fill far more than the small cache";
  ASSERT_EQ(usual.spilled, 0);

  const Held small = change(2, 256);
  // Twice the 256 KiB asked for, which leaves room for memory the cache uses beyond that figure.
  EXPECT_LT(small.bytes, 512 * 1024);
  EXPECT_GT(small.spilled, 0);
  EXPECT_EQ(cache_size(), -8192);
  EXPECT_EQ(*query_value<std::int64_t>(db(), "SELECT count(*) FROM t WHERE mark = 2"), 4000);

  // A cache already that small stays as it is.
  ASSERT_TRUE(db().execute_batch("PRAGMA cache_size = -128;"));
  {
    auto small_already = SmallCache::open(db(), 256);
    ASSERT_TRUE(small_already);
    EXPECT_EQ(cache_size(), -128);
  }
  EXPECT_EQ(cache_size(), -128);
}

} // namespace
} // namespace tessalytack::db
