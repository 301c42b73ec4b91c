// The log checkpoints taken off the writing connection, on real files in a temp folder: the
// thread copies the log into the file, hands the writer its own checkpoints back when it stops,
// and stopping or putting other content under the writer while it copies loses nothing.
#include "db/wal_checkpointer.hpp"

#include "db/connection_options.hpp"
#include "db/online_backup.hpp"
#include "db/rows.hpp"

#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace tessalytack::db {
namespace {

namespace fs = std::filesystem;

// About 50 pages a commit: 20 commits take the log past the limit.
constexpr int kRowsACommit = 100;
constexpr int kCommitsPastTheLimit = 25;

// Waits for a lock as the library's own connection does.
Connection open_wal_file(const fs::path& path) {
  Connection connection = MUST(Connection::open(path, OpenMode::ReadWriteCreate));
  MUST(set_busy_timeout(connection, std::chrono::seconds(5)));
  MUST(connection.execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;"
                                "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
  return connection;
}

void commit_rows(Connection& connection, int commits) {
  for (int i = 0; i < commits; ++i)
    MUST(execute(connection,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1)"
                 " INSERT INTO t (body) SELECT printf('%.2000c', char(65 + i % 26)) FROM n",
                 kRowsACommit));
}

std::int64_t rows(Connection& connection) {
  return MUST(query_value<std::int64_t>(connection, "SELECT count(*) FROM t"));
}

std::int64_t autocheckpoint(Connection& connection) {
  return MUST(query_value<std::int64_t>(connection, "PRAGMA wal_autocheckpoint"));
}

// Waits for the thread's next whole checkpoint after `seen`; false when none came in a minute,
// which only a hung thread explains.
bool checkpointed_after(const WalCheckpointer& checkpoints, std::uint64_t seen) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (checkpoints.whole_checkpoints() <= seen) {
    if (std::chrono::steady_clock::now() > give_up)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The file's state after everything closed: sound, and how many rows it holds.
std::int64_t sound_rows(const fs::path& path) {
  Connection connection = MUST(Connection::open(path, OpenMode::ReadWrite));
  EXPECT_EQ(MUST(query_value<std::string>(connection, "PRAGMA integrity_check")), "ok");
  return rows(connection);
}

class WalCheckpointerTest : public ::testing::Test {
protected:
  fs::path file() const { return dir_ / "log.db"; }
  fs::path wal() const { return dir_ / "log.db-wal"; }

  testing::TempDir dir_;
};

TEST_F(WalCheckpointerTest, TheThreadCopiesALongLogWhileTheWriterNeverDoes) {
  Connection writer = open_wal_file(file());
  WalCheckpointer checkpoints(writer);
  ASSERT_TRUE(checkpoints.running());
  EXPECT_EQ(autocheckpoint(writer), 0);

  commit_rows(writer, kCommitsPastTheLimit);
  ASSERT_TRUE(checkpointed_after(checkpoints, 0));
  checkpoints.stop();
  EXPECT_EQ(sound_rows(file()), std::int64_t{kRowsACommit} * kCommitsPastTheLimit);
}

// Commits without a pause never let the log start again; past its bound the writer copies it.
TEST_F(WalCheckpointerTest, CommitsWithoutAPauseKeepTheLogWithinItsBound) {
  constexpr int kMostPages = 2 * kCheckpointPages;
  Connection writer = open_wal_file(file());
  WalCheckpointer checkpoints(writer, kMostPages);
  commit_rows(writer, 5 * kCommitsPastTheLimit);
  const auto page_size = MUST(query_value<std::int64_t>(writer, "PRAGMA page_size"));
  // The bound and a few more commits' pages, with their frame headers: past the bound the writer
  // copies the log itself, waiting for a copy of the thread's under way, however slowly that
  // runs on a loaded machine. Without the bound the log would hold every commit, more than twice
  // this.
  EXPECT_LT(fs::file_size(wal()), static_cast<std::uintmax_t>((kMostPages + 400) * (page_size + 24)));
  EXPECT_EQ(rows(writer), std::int64_t{kRowsACommit} * kCommitsPastTheLimit * 5);
}

TEST_F(WalCheckpointerTest, StoppingEmptiesTheLogAndGivesTheWriterItsOwnCheckpointsBack) {
  Connection writer = open_wal_file(file());
  WalCheckpointer checkpoints(writer);
  commit_rows(writer, 3);
  ASSERT_GT(fs::file_size(wal()), 0u);

  checkpoints.stop();
  EXPECT_FALSE(checkpoints.running());
  EXPECT_EQ(fs::file_size(wal()), 0u);
  EXPECT_EQ(autocheckpoint(writer), kCheckpointPages);
  commit_rows(writer, 1);

  checkpoints.start();
  EXPECT_TRUE(checkpoints.running());
  EXPECT_EQ(autocheckpoint(writer), 0);
}

TEST_F(WalCheckpointerTest, AConnectionWithoutALogFileKeepsItsOwnCheckpoints) {
  Connection memory = MUST(Connection::open_in_memory());
  Connection rollback = MUST(Connection::open(dir_ / "rollback.db", OpenMode::ReadWriteCreate));
  MUST(rollback.execute_batch("PRAGMA journal_mode = DELETE; CREATE TABLE t (id INTEGER PRIMARY KEY);"));
  for (Connection* connection : {&memory, &rollback}) {
    const WalCheckpointer checkpoints(*connection);
    EXPECT_FALSE(checkpoints.running());
    EXPECT_EQ(autocheckpoint(*connection), kCheckpointPages);
  }
}

// Closing while the thread is likely in the middle of a copy, a few times over.
TEST_F(WalCheckpointerTest, ClosingWhileTheThreadCopiesLosesNothing) {
  std::int64_t written = 0;
  for (int round = 0; round < 3; ++round) {
    Connection writer = open_wal_file(file());
    {
      WalCheckpointer checkpoints(writer);
      commit_rows(writer, kCommitsPastTheLimit + round * 7);
      written += std::int64_t{kRowsACommit} * (kCommitsPastTheLimit + round * 7);
    }
    EXPECT_EQ(rows(writer), written);
  }
  EXPECT_EQ(sound_rows(file()), written);
}

// What a restore does to the open library: other content copied under the writer with the
// checkpoints paused, then more commits that the thread copies again.
TEST_F(WalCheckpointerTest, ContentPutUnderAPausedWriterIsKeptAndCheckpointedAfter) {
  const fs::path other = dir_ / "other.db";
  {
    Connection source = open_wal_file(other);
    commit_rows(source, 2);
  }
  Connection writer = open_wal_file(file());
  WalCheckpointer checkpoints(writer);
  commit_rows(writer, kCommitsPastTheLimit);
  {
    const CheckpointsPaused paused(checkpoints);
    EXPECT_FALSE(checkpoints.running());
    Connection source = MUST(Connection::open(other, OpenMode::ReadOnly));
    MUST(copy_database_online(writer, source, 10, std::chrono::milliseconds(10), "busy"));
  }
  ASSERT_TRUE(checkpoints.running());
  EXPECT_EQ(rows(writer), 2 * kRowsACommit);
  const std::uint64_t seen = checkpoints.whole_checkpoints();
  commit_rows(writer, kCommitsPastTheLimit);
  ASSERT_TRUE(checkpointed_after(checkpoints, seen));
  checkpoints.stop();
  EXPECT_EQ(sound_rows(file()), std::int64_t{kRowsACommit} * (2 + kCommitsPastTheLimit));
}

} // namespace
} // namespace tessalytack::db
