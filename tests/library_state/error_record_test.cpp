/*
 * Checks how failures of lower layers become the CommandError that a command answers with. The
 * SqliteFailures tests provoke real failures on a small database file filled by SetUp, hand the
 * DbError to error_from_sqlite and compare the result; other SQLite codes are built directly with
 * DbError::from_sqlite. The remaining tests map collection, I/O, JSON, runtime and lock failures,
 * and check what Guarded does after an exception under its lock.
 */
#include "base/try.hpp"
#include "db/rows.hpp"
#include "error/collection_command_error.hpp"
#include "error/command_error.hpp"
#include "error/sqlite_error.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>

#include <sqlite3.h>

#include <stdexcept>
#include <thread>

namespace tessalytack::error {
namespace {

namespace fs = std::filesystem;
using tessalytack::testing::TempDir;

TEST(CommandErrorJson, SortedKeysAndDetailLeftOutWhenAbsent) {
  struct Case {
    CommandError error;
    std::string json;
  };
  // The dumped text is compared character by character, so the key order and the leaving out of an
  // absent detail, with no null in its place, are both fixed here.
  const Case cases[] = {
      {invalid_request_error("Bad input"), R"({"code":"invalid_request","message":"Bad input"})"},
      {command_error_new(ErrorCode::invalid_request, ErrorDetail::empty_tag, "Enter a tag"),
       R"({"code":"invalid_request","detail":"empty_tag","message":"Enter a tag"})"},
      {command_error_new(ErrorCode::not_implemented, ErrorDetail::archive_other_key, "Other key"),
       R"({"code":"not_implemented","detail":"archive_other_key","message":"Other key"})"},
      {command_error_new(ErrorCode::database_busy, ErrorDetail::library_opening, "The library is still opening"),
       R"({"code":"database_busy","detail":"library_opening","message":"The library is still opening"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_error_json(c.error).dump(), c.json);
    EXPECT_EQ(command_error_to_invoke_value(c.error).dump(), c.json);
  }
}

// A small schema on a real file whose rules each refuse one kind of write.
class SqliteFailures : public ::testing::Test {
protected:
  void SetUp() override {
    db::Connection connection = open();
    MUST(connection.execute_batch("CREATE TABLE parents (id INTEGER PRIMARY KEY);"
                                  "CREATE TABLE children (id INTEGER PRIMARY KEY, "
                                  "parent INTEGER REFERENCES parents(id), name TEXT NOT NULL UNIQUE, "
                                  "size INTEGER CHECK (size > 0), data BLOB);"
                                  "INSERT INTO parents (id) VALUES (1);"
                                  "INSERT INTO children (id, parent, name, size) VALUES (1, 1, 'one', 1);"));
  }

  db::Connection open(db::OpenMode mode = db::OpenMode::ReadWriteCreate) {
    // SQLite keeps foreign_keys per connection and not in the file, so it is switched on at each
    // open. Without it the insert with parent 9 would not be refused.
    db::Connection connection = MUST(db::Connection::open(dir_ / "rules.db", mode));
    MUST(connection.execute_batch("PRAGMA foreign_keys = ON;"));
    return connection;
  }

  // GoogleTest builds a new fixture for each test, so rules.db starts absent and the CREATE TABLE
  // statements in SetUp do not collide.
  TempDir dir_;
};

TEST_F(SqliteFailures, MapToTheirCodes) {
  struct Case {
    const char* sql;
    ErrorCode code;
    int extended;
  };
  // Each statement breaks one rule and keeps the others, so the extended code is certain: id 2
  // with the taken name 'one' fails on UNIQUE, id 1 with the free name 'two' on the primary key.
  // As every insert is refused, 'two' stays free for the next case.
  const Case cases[] = {
      {"INSERT INTO children (id, parent, name, size) VALUES (2, 1, 'one', 1)", ErrorCode::conflict,
       SQLITE_CONSTRAINT_UNIQUE},
      {"INSERT INTO children (id, parent, name, size) VALUES (1, 1, 'two', 1)", ErrorCode::conflict,
       SQLITE_CONSTRAINT_PRIMARYKEY},
      {"INSERT INTO children (parent, name, size) VALUES (9, 'two', 1)", ErrorCode::not_found,
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"INSERT INTO children (parent, name, size) VALUES (1, 'two', 0)", ErrorCode::invalid_request,
       SQLITE_CONSTRAINT_CHECK},
      {"INSERT INTO children (parent, name, size) VALUES (1, NULL, 1)", ErrorCode::invalid_request,
       SQLITE_CONSTRAINT_NOTNULL},
  };
  db::Connection connection = open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto failed = db::execute(connection, c.sql);
    ASSERT_FALSE(failed.has_value());
    // All five failures share the primary code SQLITE_CONSTRAINT. Only the extended code tells a
    // conflict from a missing parent or a bad value.
    EXPECT_EQ(failed.error().code, c.extended);
    const CommandError error = error_from_sqlite(failed.error());
    EXPECT_EQ(error.code, c.code);
    EXPECT_EQ(error.message, failed.error().message);
    EXPECT_EQ(error.detail, std::nullopt);
  }
}

TEST_F(SqliteFailures, ReadOnlyFullAndBusy) {
  {
    db::Connection reader = open(db::OpenMode::ReadOnly);
    const auto failed = db::execute(reader, "INSERT INTO parents (id) VALUES (2)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(error_from_sqlite(failed.error()).code, ErrorCode::read_only);
  }
  {
    db::Connection connection = open();
    // The file may grow by one page. The blob of 100000 bytes needs more than that even at
    // SQLite's largest page size of 65536 bytes, so the insert runs out of room whatever the page
    // size is.
    const std::int64_t pages = MUST(db::pragma_value<std::int64_t>(connection, "page_count"));
    MUST(connection.execute_batch(fmt::format("PRAGMA max_page_count = {};", pages + 1)));
    const auto failed = db::execute(connection, "INSERT INTO children (parent, name, size, data) "
                                                "VALUES (1, 'big', 1, zeroblob(100000))");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().primary_code(), SQLITE_FULL);
    EXPECT_EQ(error_from_sqlite(failed.error()).code, ErrorCode::disk_full);
  }
  {
    db::Connection holder = open();
    MUST(holder.execute_batch("BEGIN EXCLUSIVE;"));
    db::Connection other = open();
    const auto failed = db::execute(other, "INSERT INTO parents (id) VALUES (3)");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().primary_code(), SQLITE_BUSY);
    EXPECT_EQ(error_from_sqlite(failed.error()).code, ErrorCode::database_busy);
    const CaptureFailure capture = capture_error_from_sqlite(failed.error());
    // A capture keeps the precise code, while its error text and status stay at the general
    // "database_error" and 500.
    EXPECT_EQ(capture, (CaptureFailure{failed.error().message, "database_error", 500, ErrorCode::database_busy, {}}));
    MUST(holder.execute_batch("ROLLBACK;"));
  }
}

TEST_F(SqliteFailures, BindingFailuresAndMissingRows) {
  db::Connection connection = open();
  const auto none = db::query_value<std::int64_t>(connection, "SELECT id FROM parents WHERE id = 99");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(error_from_sqlite(none.error()), (CommandError{"Query returned no rows", ErrorCode::not_found, {}}));

  // The stored name is the text 'one'. SQLite's own conversion would quietly turn it into 0, so
  // the typed read has to refuse it.
  const auto wrong_type = db::query_value<std::int64_t>(connection, "SELECT name FROM children");
  ASSERT_FALSE(wrong_type.has_value());
  EXPECT_EQ(error_from_sqlite(wrong_type.error()).code, ErrorCode::database_error);

  for (const int code : {SQLITE_CORRUPT, SQLITE_NOMEM, SQLITE_IOERR_READ, SQLITE_BUSY_SNAPSHOT, SQLITE_LOCKED}) {
    // An extended code carries its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and
    // 517 & 0xff is 5, SQLITE_BUSY. SQLITE_IOERR_READ is 266, which gives 10 and so stays a
    // database_error.
    const ErrorCode expected =
        (code & 0xff) == SQLITE_BUSY || code == SQLITE_LOCKED ? ErrorCode::database_busy : ErrorCode::database_error;
    EXPECT_EQ(error_from_sqlite(db::DbError::from_sqlite(code, "x")).code, expected) << code;
  }
  const CaptureFailure conflict =
      capture_error_from_sqlite(db::DbError::from_sqlite(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE constraint failed"));
  EXPECT_EQ(conflict.error, "database_error");
  EXPECT_EQ(conflict.status, 500);
  EXPECT_EQ(conflict.code, ErrorCode::conflict);
}

TEST(CollectionErrors, KeepTheirTextsWithCodeAndDetail) {
  using Kind = library::CollectionErrorKind;
  struct Case {
    library::CollectionError error;
    CommandError record;
  };
  // A CollectionError holds either a kind or a DbError. The last case takes the second form and
  // must come out as error_from_sqlite would map it, with SQLite's message kept.
  const Case cases[] = {
      {Kind::Gone, {"The collection no longer exists", ErrorCode::not_found, {}}},
      {Kind::InsideItself,
       {"A collection cannot go inside itself", ErrorCode::invalid_request, ErrorDetail::collection_inside_itself}},
      {Kind::TooDeep,
       {"Collections nest at most 3 levels deep", ErrorCode::invalid_request, ErrorDetail::collection_too_deep}},
      {Kind::LandingElsewhere, {"The collection to land before is elsewhere", ErrorCode::invalid_request, {}}},
      {Kind::EmptyName, {"Enter a collection name", ErrorCode::invalid_request, ErrorDetail::empty_collection_name}},
      {Kind::NameTaken, {"Another collection has this name", ErrorCode::conflict, ErrorDetail::collection_name_taken}},
      {Kind::NotAStyle, {"Not a colour or icon of a collection", ErrorCode::invalid_request, {}}},
      {db::DbError::from_sqlite(SQLITE_BUSY, "database is locked"),
       {"database is locked", ErrorCode::database_busy, {}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(command_error_from_collection_error(c.error), c.record) << c.record.message;
}

TEST(LowerFailures, BecomeInternalWithTheirOwnText) {
  EXPECT_EQ(error_from_io(IoError::from_errno(ENOENT)),
            (CommandError{"No such file or directory (os error 2)", ErrorCode::internal, {}}));
  EXPECT_EQ(error_from_json(records::missing_field("url")),
            (CommandError{"missing field `url`", ErrorCode::internal, {}}));
  EXPECT_EQ(error_from_app_runtime("the window is gone"),
            (CommandError{"the window is gone", ErrorCode::internal, {}}));
  EXPECT_EQ(error_from_join("the library step was cancelled"),
            (CommandError{"the library step was cancelled", ErrorCode::internal, {}}));
}

TEST(LowerFailures, PoisonedLockIsRefusedAndLeftFree) {
  Guarded<int> guarded(0);
  std::thread([&] {
    try {
      // The guard lives inside the try block, so the exception destroys it during unwinding, which
      // is what poisons the lock. The catch keeps the exception from leaving the thread, which
      // would end the process.
      auto held = MUST(guarded.lock());
      *held = 1;
      throw std::runtime_error("the holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // The second attempt shows that a refusal does not keep the mutex: if the first one did, this
  // lock would never return.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = guarded.lock();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(error_from_poisoned_lock(refused.error()),
              (CommandError{"poisoned lock: another task failed inside", ErrorCode::internal, {}}));
  }
}

TEST(LowerFailures, LockLeftNormallyStaysUsable) {
  Guarded<int> guarded(0);
  { *MUST(guarded.lock()) = 5; }
  // The guard above was a temporary in its own statement and is gone by now, so this thread can
  // lock again without blocking on itself.
  EXPECT_EQ(*MUST(guarded.lock()), 5);
}

} // namespace
} // namespace tessalytack::error
