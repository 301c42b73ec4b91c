// The page cache widened for one large change, on a real file in a temp folder.
#include "db/wide_cache.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace tessalytack::db {
namespace {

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
  std::int64_t cache_size() { return *query_value<std::int64_t>(db(), "PRAGMA cache_size"); }

  // Pages written to the log before the commit while every row changes.
  int spilled_by_a_change_of_every_row(std::int64_t mark) {
    int spilled = 0;
    int highest = 0;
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
  ASSERT_GT(spilled_by_a_change_of_every_row(1), 0) << "the fixture must be larger than its cache";
  {
    auto wide = WideCache::open(db());
    ASSERT_TRUE(wide) << wide.error().message;
    const auto pages = *query_value<std::int64_t>(db(), "PRAGMA page_count");
    const auto page_size = *query_value<std::int64_t>(db(), "PRAGMA page_size");
    EXPECT_LE(-cache_size() * 1024, pages * page_size * 2);
    EXPECT_GE(-cache_size() * 1024, pages * page_size);
    EXPECT_EQ(spilled_by_a_change_of_every_row(2), 0);
  }
  EXPECT_EQ(cache_size(), -64);
  EXPECT_EQ(*query_value<std::int64_t>(db(), "SELECT count(*) FROM t WHERE mark = 2"), 4000);
}

TEST_F(WideCacheTest, ACacheAlreadyLargerThanTheFileIsLeftAsItIs) {
  ASSERT_TRUE(db().execute_batch("PRAGMA cache_size = 2000;"));
  {
    auto wide = WideCache::open(db());
    ASSERT_TRUE(wide);
    EXPECT_EQ(cache_size(), 2000);
  }
  EXPECT_EQ(cache_size(), 2000);
}

} // namespace
} // namespace tessalytack::db
