// The library schema built step by step on a real file.
#include "db/rows.hpp"
#include "library_db/schema.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

namespace tessalytack::db {
namespace {

// Builds schemas on real temp files and checks the table definitions SQLite ends up with. A fresh
// library is compared with the current schema, the SQL of step one is searched for the check texts
// that later steps replace, and the rewriting of a check is tried on a small table of its own.
TEST(LibrarySchema, FreshFileHasExactlyTheCurrentSchema) {
  testing::TempDir dir;
  Connection connection = testing::open_fresh_library(dir / "tessalytack.db");
  testing::expect_current_library_schema(connection);
}

TEST(LibrarySchema, StepOneWritesTheCheckTextsLaterStepsRewrite) {
  const std::string_view step1 = library_db::library_step_sql(1);
  EXPECT_NE(step1.find(library_db::kSourceCheckV1), std::string_view::npos);
  EXPECT_NE(step1.find(library_db::kTombstoneKindCheckV1), std::string_view::npos);
}

TEST(LibrarySchema, CheckRewriteRefusesAFragmentThatIsNotThereExactlyOnce) {
  testing::TempDir dir;
  auto opened = Connection::open(dir / "check.db", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(opened);
  Connection& connection = *opened;
  // Both columns carry the same check, so "IN ('x'))" occurs twice and "IN ('y'))" not at all.
  // Either count must be refused with the stored SQL left as it was.
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE t (a TEXT CHECK (a IN ('x')), b TEXT CHECK (b IN ('x')));"));
  const std::string before = *query_value<std::string>(connection, "SELECT sql FROM sqlite_schema WHERE name = 't'");

  for (const char* fragment : {"IN ('x'))", "IN ('y'))"}) {
    auto twice =
        library_db::rewrite_table_check(connection, "t", fragment, "IN ('x','y'))", "the table is not the one made");
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().message, "the table is not the one made");
    EXPECT_EQ(query_value<std::string>(connection, "SELECT sql FROM sqlite_schema WHERE name = 't'"), before);
  }

  // The leading column name makes the fragment unique, so only the check on a is replaced.
  ASSERT_TRUE(library_db::rewrite_table_check(connection, "t", "a IN ('x'))", "a IN ('x','y'))", "not the one"));
  // The new clause is in force for this and every later connection.
  EXPECT_TRUE(execute(connection, "INSERT INTO t (a) VALUES ('y')"));
  auto again = Connection::open(dir / "check.db", OpenMode::ReadWrite);
  ASSERT_TRUE(again);
  EXPECT_TRUE(execute(*again, "INSERT INTO t (a) VALUES ('y')"));
  // The check on b was not part of the rewrite and still refuses 'y'.
  EXPECT_FALSE(execute(*again, "INSERT INTO t (b) VALUES ('y')"));
  EXPECT_EQ(collect_rows(*again, "PRAGMA quick_check(5)"), (std::vector<std::string>{"ok"}));
}

} // namespace
} // namespace tessalytack::db
