// The library connection's memory given back once the library is idle, on a real file in a temp
// folder and the test runtime's timers.
#include "library_db/idle_release.hpp"

#include "db/rows.hpp"
#include "offline/library_effects.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

namespace tessalytack::library_db {
namespace {

using namespace std::chrono_literals;

class IdleReleaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    db::Connection connection = MUST(db::Connection::open(dir_ / "idle.db", db::OpenMode::ReadWriteCreate));
    // About 1 MiB of rows, well inside the cache.
    ASSERT_TRUE(
        connection.execute_batch("PRAGMA cache_size = -65536;\n"
                                 "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000)\n"
                                 "INSERT INTO t (id, body) SELECT i, printf('%.250c', char(65 + i % 26)) FROM n;"));
    state_ = DbState::make(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                           tessalytack::testing::test_runtime().make_serial());
    release_->watch(state_);
  }

  static int cache_used(db::Connection& connection) {
    int used = 0;
    int highest = 0;
    sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  }

  // What the cache holds, looked at without counting as a use.
  int cache_used() { return cache_used(*MUST(state_->conn_unwatched())); }

  // The cache once it holds less than `below`, or as it is after ten seconds.
  int cache_once_below(int below) {
    for (int i = 0; i < 1000 && cache_used() >= below; ++i)
      std::this_thread::sleep_for(10ms);
    return cache_used();
  }

  struct Read {
    std::int64_t total = 0;
    int cache = 0;
  };

  // A step that reads every row, as a command's step takes the connection, and what the cache
  // holds before the step lets the connection go: a quiet spell can only start after that.
  Read read_everything() {
    auto connection = MUST(state_->conn());
    Read read;
    read.total = MUST(db::query_value<std::int64_t>(*connection, "SELECT sum(length(body)) FROM t"));
    read.cache = cache_used(*connection);
    return read;
  }

  tessalytack::testing::TempDir dir_;
  std::shared_ptr<IdleRelease> release_ = IdleRelease::make(tessalytack::testing::test_runtime(), 20ms);
  std::shared_ptr<DbState> state_;
};

TEST_F(IdleReleaseTest, TheCacheIsGivenBackAfterEachQuietSpellAndTheLibraryStillAnswers) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const Read read = read_everything();
    EXPECT_EQ(read.total, 4000 * 250);
    const int warm = read.cache;
    ASSERT_GT(warm, 1'000'000) << "the read must fill the cache";
    EXPECT_LT(cache_once_below(warm / 10), warm / 10);
  }
}

// With a budget, what lies beyond it goes and the pages read last stay: reading them again after
// the release takes nothing more from the file.
TEST_F(IdleReleaseTest, ABudgetKeepsThePagesReadLast) {
  const std::shared_ptr<IdleRelease> keeping = IdleRelease::make(tessalytack::testing::test_runtime(), 20ms, 256);
  keeping->watch(state_);
  const auto read_hot = [&] {
    auto connection = MUST(state_->conn());
    EXPECT_EQ(MUST(db::query_value<std::int64_t>(*connection, "SELECT count(*) FROM t WHERE id <= 300 AND body <> ''")),
              300);
    return cache_used(*connection);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_GT(read_everything().cache, 1'000'000);
    (void)read_hot();
    const int kept = cache_once_below(300 * 1024);
    EXPECT_LT(kept, 300 * 1024);
    EXPECT_GT(kept, 100 * 1024) << "the budget is kept";
    EXPECT_LE(read_hot(), kept + 8 * 1024) << "the pages read last stayed";
  }
}

} // namespace
} // namespace tessalytack::library_db
