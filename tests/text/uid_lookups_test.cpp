/*
 * Checks the lookups from bookmark id to uid and from uid to tombstone on a small in-memory
 * database. The fixture gives each test its own connection with two bookmarks and one tombstone,
 * so a test may drop a table without touching the others.
 */
#include "values/uid_lookups.hpp"

#include "base/try.hpp"
#include "support/must.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace tessalytack;
using ::testing::ElementsAre;

db::Connection open_memory() { return MUST(db::Connection::open_in_memory()); }

class UidLookups : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(connection_.execute_batch(R"sql(
      CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, uid TEXT NOT NULL UNIQUE);
      CREATE TABLE tombstones (uid TEXT PRIMARY KEY, kind TEXT NOT NULL, deleted_at TEXT NOT NULL,
                               purged_at TEXT NOT NULL, merged_into TEXT);
      INSERT INTO bookmarks VALUES (1, 'uid-one'), (2, 'uid-two');
      INSERT INTO tombstones VALUES ('uid-gone', 'bookmark', '2025-01-01T00:00:00.000Z',
                                     '2025-01-31T00:00:00.000Z', NULL);
    )sql"));
  }

  db::Connection connection_ = open_memory();
};

TEST_F(UidLookups, UidsOfBookmarkIdsInListOrder) {
  EXPECT_EQ(values::bookmark_uid_by_id(connection_, 2), "uid-two");
  // The repeated 2 shows that the result follows the list entry by entry, where a plain IN query
  // would give each row once.
  const std::int64_t ids[] = {2, 1, 2};
  EXPECT_THAT(values::bookmark_uid(connection_, ids).value_or(std::vector<std::string>{}),
              ElementsAre("uid-two", "uid-one", "uid-two"));
  // The fallback is a list with an entry, so a failed lookup cannot pass for an empty result.
  EXPECT_THAT(values::bookmark_uid(connection_, {}).value_or(std::vector<std::string>{"not empty"}), ElementsAre());
}

TEST_F(UidLookups, MissingIdIsTheNoRowFailureWithoutPartialList) {
  EXPECT_EQ(values::bookmark_uid_by_id(connection_, 9).error().kind, db::DbErrorKind::NoRows);
  // Ids 1 and 2 exist, but the 9 between them fails the whole call.
  const std::int64_t ids[] = {1, 9, 2};
  const auto uids = values::bookmark_uid(connection_, ids);
  ASSERT_FALSE(uids.has_value());
  EXPECT_EQ(uids.error().kind, db::DbErrorKind::NoRows);
}

TEST_F(UidLookups, TombstonesOfPurgedUidsOnly) {
  EXPECT_EQ(values::tombstone_exists(connection_, "uid-gone"), true);
  EXPECT_EQ(values::tombstone_exists(connection_, "uid-one"), false);
  // Without the table the answer must be an error, not false, or a failed query would read as "no
  // tombstone".
  ASSERT_TRUE(connection_.execute_batch("DROP TABLE tombstones"));
  EXPECT_EQ(values::tombstone_exists(connection_, "uid-gone").error().kind, db::DbErrorKind::Sqlite);
}

} // namespace
