// Copies before a migration and their pruning, on real files in a temp folder.
#include "transfer/migration_backups.hpp"

#include "db/rows.hpp"
#include "transfer/vacuum_into.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;

class MigrationBackupsTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Connection::open(dir_ / "tessalytack.db", db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(db().execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES ('kept'); PRAGMA user_version = 9;"));
  }
  db::Connection& db() { return *connection_; }
  fs::path backups() const { return dir_ / "backups"; }

  testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

TEST_F(MigrationBackupsTest, WritesACompleteCopyUnderTheTargetName) {
  // An older copy of the same name and a leftover partial file are both replaced.
  fs::create_directories(backups());
  testing::write_file(backups() / "tessalytack.before-v15.db", "old");
  testing::write_file(backups() / "tessalytack.before-v15.db.partial", "crashed");

  auto copy = back_up_before_migration(db(), backups(), 15);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, backups() / "tessalytack.before-v15.db");
  EXPECT_FALSE(fs::exists(backups() / "tessalytack.before-v15.db.partial"));

  auto opened = db::Connection::open(*copy, db::OpenMode::ReadOnly);
  ASSERT_TRUE(opened);
  EXPECT_EQ(db::query_value<std::string>(*opened, "SELECT x FROM t"), "kept");
  EXPECT_EQ(db::pragma_value<std::int64_t>(*opened, "user_version"), 9);
}

TEST_F(MigrationBackupsTest, FailuresLeaveNoPartialFile) {
  // A file where the backups folder should be: the folder cannot be made (even as root).
  testing::write_file(backups(), "not a folder");
  auto copy = back_up_before_migration(db(), backups(), 15);
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().find("tessalytack.before-v15.db: "), std::string::npos) << copy.error();

  // Inside a transaction SQLite refuses VACUUM: its text comes back and nothing stays behind.
  ASSERT_TRUE(db().execute_batch("BEGIN"));
  auto refused = vacuum_into(db(), dir_ / "elsewhere" / "copy.db");
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("within a transaction"), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "copy.db.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "copy.db"));

  EXPECT_EQ(vacuum_into(db(), "copy.db"), std::unexpected(std::string("backup path has no folder")));
}

TEST_F(MigrationBackupsTest, PruningKeepsTheTwoNewestVersions) {
  fs::create_directories(backups());
  for (int version = 1; version <= 15; ++version)
    testing::write_file(migration_backup_path(backups(), version), "copy");
  testing::write_file(backups() / "tessalytack.before-restore-20260101-000000000Z.db", "other");

  prune_migration_backups(backups(), 15);
  for (int version = 1; version <= 15; ++version)
    EXPECT_EQ(fs::exists(migration_backup_path(backups(), version)), version >= 14) << version;
  EXPECT_TRUE(fs::exists(backups() / "tessalytack.before-restore-20260101-000000000Z.db"));

  // A missing folder is no failure.
  prune_migration_backups(dir_ / "missing", 15);
}

} // namespace
} // namespace tessalytack::transfer
