// Indexes dropped and built again around a large change, on a real file in a temp folder.
#include "db/index_rebuild.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <array>

namespace tessalytack::db {
namespace {

using namespace std::string_view_literals;

// Each test gets a fresh file with a 1,000-row table and checks what dropping and rebuilding its
// indexes leaves behind. The helpers read schema, statistics and schema version before and after a
// change, and mark_rows runs one change through with_indexes_rebuilt inside a transaction. The
// automatic index of the UNIQUE column has no definition to rebuild from, so it stays throughout.
class IndexRebuildTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Connection::open(dir_ / "rebuild.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    // 1,000 rows; `mark` in two indexes, one of them only in its condition; `marker` only looks
    // like it; `code` UNIQUE, whose index has no definition.
    ASSERT_TRUE(db().execute_batch(
        "PRAGMA journal_mode = WAL;\n"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT NOT NULL, mark INTEGER, marker INTEGER, code TEXT UNIQUE);\n"
        "CREATE INDEX t_mark ON t(mark, id);\n"
        "CREATE INDEX t_open ON t(body) WHERE mark IS NULL;\n"
        "CREATE INDEX t_marker ON t(marker);\n"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)\n"
        "INSERT INTO t (id, body, marker, code) SELECT i, 'row ' || i, i % 7, 'c' || i FROM n;\n"
        "ANALYZE;"));
  }
  Connection& db() { return *connection_; }
  std::int64_t count(const std::string& sql) { return *query_value<std::int64_t>(db(), sql); }
  // The automatic index has a NULL sql, and NULL joined to a text is NULL, which a std::string
  // column refuses; hence COALESCE. Sorting by name hides the order in which indexes came back.
  std::vector<std::string> schema() {
    return *query_rows(db(), "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_schema ORDER BY name",
                       column<std::string>(0));
  }
  std::vector<std::string> stats() {
    return *query_rows(db(), "SELECT tbl || ' ' || COALESCE(idx, '') || ' ' || stat FROM sqlite_stat1 ORDER BY idx",
                       column<std::string>(0));
  }
  std::int64_t schema_version() { return count("PRAGMA schema_version"); }

  // Marks `rows` rows inside one transaction, as a large change does.
  std::expected<std::int64_t, DbError> mark_rows(std::int64_t rows, std::span<const std::string_view> columns) {
    auto transaction = TRY(Transaction::begin(db(), TransactionBehavior::Deferred));
    // The ids run from 1 to 1,000 without gaps, so one number serves as the announced size of the
    // change and as the highest id to mark. The callback's row count comes back as the result.
    const auto marked = TRY(with_indexes_rebuilt(
        db(), "t", columns, rows, [&] { return execute(db(), "UPDATE t SET mark = 1 WHERE id <= ?1", rows); },
        RebuildRule{.min_rows = 100}));
    TRY(transaction.commit());
    return marked;
  }

  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

TEST_F(IndexRebuildTest, OnlyALargeShareOfTheTableRebuildsAndOnlyTheIndexesNamingAWrittenColumn) {
  struct Case {
    const char* name;
    std::int64_t rows;
    std::vector<std::string_view> columns;
    std::size_t dropped;
    std::vector<std::string_view> kept = {};
  };
  // The half is measured against the 1,000 rows: 499 leaves the indexes alone, 500 drops them. For
  // `mark`, t_mark and t_open go while t_marker stays, because a name must match whole. An empty
  // column list selects all three indexes with a definition, and keeping two of them leaves one to
  // drop.
  const Case cases[] = {
      {"fewer rows than the rule", 99, {"mark"}, 0},
      {"less than half the table", 499, {"mark"}, 0},
      {"half the table: the index and the condition naming mark", 500, {"mark"}, 2},
      {"a column no index names", 1000, {"updated"}, 0},
      {"every index with a definition", 1000, {}, 3},
      {"every index but the kept ones", 1000, {}, 1, {"t_open", "t_marker"}},
      {"a kept index naming the column", 1000, {"mark"}, 1, {"t_open"}},
  };
  for (const auto& c : cases) {
    auto transaction = Transaction::begin(db(), TransactionBehavior::Deferred);
    ASSERT_TRUE(transaction);
    auto rebuild = IndexRebuild::drop(db(), "t", c.columns, c.rows, RebuildRule{.min_rows = 100, .kept = c.kept});
    ASSERT_TRUE(rebuild) << c.name << ": " << rebuild.error().message;
    EXPECT_EQ(rebuild->dropped(), c.dropped) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE type='index' AND tbl_name='t'"), 4 - c.dropped) << c.name;
    EXPECT_TRUE(rebuild->build()) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_schema WHERE type='index' AND tbl_name='t'"), 4) << c.name;
    EXPECT_TRUE(transaction->rollback());
  }
}

TEST_F(IndexRebuildTest, ARebuiltChangeLeavesTheSameSchemaStatisticsAndSoundIndexes) {
  const auto schema_before = schema();
  const auto stats_before = stats();
  const std::int64_t version = schema_version();
  const std::array columns{"mark"sv};
  const auto marked = mark_rows(600, columns);
  ASSERT_TRUE(marked) << marked.error().message;
  EXPECT_EQ(*marked, 600);
  // SQLite raises this number with each schema change; without the check, the comparisons below
  // would also pass if no index had been dropped.
  EXPECT_NE(schema_version(), version) << "the indexes were not rebuilt";
  EXPECT_EQ(schema(), schema_before);
  // SQLite deletes an index's statistics when it is dropped. ANALYZE ran while every mark was
  // NULL, and a new run would find 400 rows in t_open instead of 1,000, so equality means the old
  // figures were put back.
  EXPECT_EQ(stats(), stats_before);
  EXPECT_EQ(*query_value<std::string>(db(), "PRAGMA integrity_check"), "ok");
  // Both indexes answer for the new values.
  EXPECT_EQ(count("SELECT count(*) FROM t INDEXED BY t_mark WHERE mark = 1"), 600);
  // INDEXED BY makes the statement fail rather than use another index, so the count must come from
  // t_open: 1,000 rows less the 600 marked.
  EXPECT_EQ(count("SELECT count(*) FROM t INDEXED BY t_open WHERE mark IS NULL AND body > ''"), 400);
}

TEST_F(IndexRebuildTest, AFailedChangeRollsTheIndexesBackWithIt) {
  const auto schema_before = schema();
  // TRY returns from the function around it, so the work sits in a lambda: on failure, leaving it
  // destroys the uncommitted transaction, which undoes the change and the index drops together.
  const auto failed = [&]() -> std::expected<void, DbError> {
    auto transaction = TRY(Transaction::begin(db(), TransactionBehavior::Deferred));
    // The automatic index on code is still there during the change, so uniqueness is enforced and
    // the second row set to 'same' is refused.
    TRY(with_indexes_rebuilt(
        db(), "t", {}, 1000, [&] { return execute(db(), "UPDATE t SET code = 'same' WHERE id <= 2"); },
        RebuildRule{.min_rows = 100}));
    return transaction.commit();
  }();
  ASSERT_FALSE(failed) << "the UNIQUE code must refuse the change";
  EXPECT_EQ(schema(), schema_before);
  EXPECT_EQ(count("SELECT count(*) FROM t WHERE code = 'same'"), 0);
}

TEST_F(IndexRebuildTest, AStoredDefinitionWithASecondStatementIsNotRun) {
  // SQLite reads only the first statement of a stored definition, so a file can carry a tail.
  const std::int64_t version = schema_version();
  // Editing sqlite_schema directly does not move the schema version, so it is raised by hand to
  // make SQLite read the altered definition.
  ASSERT_TRUE(db().execute_batch(
      "PRAGMA writable_schema = 1;\n"
      "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_mark ON t(mark, id); DELETE FROM t' WHERE name = 't_mark';\n"
      "PRAGMA writable_schema = 0;\n"
      "PRAGMA schema_version = " +
      std::to_string(version + 1) + ";"));
  const std::array columns{"mark"sv};
  const auto marked = mark_rows(1000, columns);
  EXPECT_FALSE(marked);
  // Running the stored text whole would have executed its DELETE and emptied the table.
  EXPECT_EQ(count("SELECT count(*) FROM t"), 1000);
  EXPECT_EQ(count("SELECT count(*) FROM t WHERE mark = 1"), 0);
}

} // namespace
} // namespace tessalytack::db
