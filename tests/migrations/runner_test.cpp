// The migration runner over a small list of steps on a real SQLite file.
#include "migrations/runner.hpp"

#include "db/rows.hpp"

#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tessalytack::migrations {
namespace {

// Fails without touching the connection, so whatever the run has to undo afterwards was done by
// the steps' SQL and not by the hook.
std::expected<void, db::DbError> fail_hook(db::Connection&) {
  return std::unexpected(db::DbError::of(db::DbErrorKind::Function, "the hook gave up"));
}

class RunnerTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Connection::open(dir_ / "runner.db", db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
  }
  db::Connection& db() { return *connection_; }
  std::int64_t user_version() { return MUST(db::pragma_value<std::int64_t>(db(), "user_version")); }
  std::int64_t table_count() {
    return MUST(db::query_value<std::int64_t>(db(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"));
  }

  testing::TempDir dir_;
  // Optional because the connection comes from open() in SetUp, where a failure can still be
  // asserted. Being declared after dir_, it is destroyed before the folder that holds its file.
  std::optional<db::Connection> connection_;
  // Each step makes one table; the hook of step 2 writes a row into it.
  std::vector<Migration> steps_{
      {"CREATE TABLE one (x);", {}},
      {"CREATE TABLE two (x);", [](db::Connection& c) { return c.execute_batch("INSERT INTO two VALUES (2);"); }},
      {"CREATE TABLE three (x);", {}},
  };
};

TEST_F(RunnerTest, RunsOnlyTheStepsAfterTheStoredVersion) {
  // Leaves the file at version 1 with only table one. The full list then has to start at step 2:
  // running step 1 again would fail, as table one is already there.
  ASSERT_TRUE(run_migrations(db(), std::span(steps_).first(1)));
  EXPECT_EQ(user_version(), 1);

  ASSERT_TRUE(run_migrations(db(), steps_));
  EXPECT_EQ(user_version(), 3);
  EXPECT_EQ(table_count(), 3);
  EXPECT_EQ(MUST(db::query_value<std::int64_t>(db(), "SELECT x FROM two")), 2);

  // Nothing is left to run: a second pass changes nothing and succeeds.
  ASSERT_TRUE(run_migrations(db(), steps_));
  EXPECT_EQ(table_count(), 3);
  EXPECT_FALSE(db().in_transaction());
}

TEST_F(RunnerTest, AFailureRollsBackEveryStepOfTheRun) {
  ASSERT_TRUE(run_migrations(db(), std::span(steps_).first(1)));

  struct Case {
    const char* name;
    Migration last;
    const char* message_part;
  };
  // Each case is appended as step 4 of a list run from version 1, so steps 2 and 3 have succeeded
  // by the time it fails. In the third case even the failing step's own first statement has
  // worked, so table four must vanish too.
  const Case cases[] = {
      {"sql", {"CREATE TABLE one (y);", {}}, "table one already exists in the SQL of migration 4: CREATE TABLE one"},
      {"hook", {"CREATE TABLE four (x);", fail_hook}, "the hook gave up"},
      {"statement after a good one", {"CREATE TABLE four (x); SELECT nothing_here();", {}}, "nothing_here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Migration> list = steps_;
    list.push_back(c.last);
    auto ran = run_migrations(db(), list);
    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().find(c.message_part), std::string::npos) << ran.error();
    EXPECT_FALSE(db().in_transaction());
    // Still the version of the first run, which was committed separately. One table instead of
    // three shows that tables two and three went with the failed step, and it lets the next case
    // start from the same state.
    EXPECT_EQ(user_version(), 1);
    EXPECT_EQ(table_count(), 1);
  }
}

TEST_F(RunnerTest, RefusesToRunInsideAnOpenTransaction) {
  ASSERT_TRUE(db().execute_batch("BEGIN"));
  EXPECT_FALSE(run_migrations(db(), steps_));
  // SQLite reports an error for ROLLBACK when no transaction is open, so this also shows that the
  // refused run left the caller's transaction alone.
  ASSERT_TRUE(db().execute_batch("ROLLBACK"));
  EXPECT_EQ(table_count(), 0);
}

} // namespace
} // namespace tessalytack::migrations
