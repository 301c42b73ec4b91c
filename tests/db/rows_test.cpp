// The strict row layer over a real library-sized SQLite file in a temp folder.
#include "db/rows.hpp"
#include "db/sha256_hex.hpp"
#include "db/take_chars.hpp"
#include "db/transaction.hpp"
#include "db/utf8.hpp"

#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

namespace tessalytack::db {
namespace {

// Runs the row helpers against a real file, where SQLite decides each value's storage class, and
// checks that a read yields either the requested C++ type or an error of a stated kind. Each test
// starts from an empty table whose NOT NULL name gives an easy way to make a statement fail. Tests
// that need no such table stand outside the fixture.
class RowsTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = Connection::open(dir_ / "rows.db", OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(db().execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL);"));
  }
  Connection& db() { return *connection_; }

  testing::TempDir dir_;
  std::optional<Connection> connection_;
};

// Runs "SELECT <expression> AS value" and reads column 0 as T.
template <typename T> std::expected<T, DbError> read_as(Connection& connection, const std::string& expression) {
  // The alias matters: error messages name the column, and the refusal test looks for `value` in
  // them.
  return query_value<T>(connection, "SELECT " + expression + " AS value");
}

TEST_F(RowsTest, ColumnReadsAcceptOnlyTheirStorageClasses) {
  EXPECT_EQ(read_as<std::int64_t>(db(), "-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(read_as<std::optional<std::int64_t>>(db(), "NULL"), std::nullopt);
  EXPECT_EQ(read_as<std::int32_t>(db(), "-2147483648"), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(read_as<std::uint32_t>(db(), "4294967295"), 4294967295u);
  // value_or turns a failed read into an empty optional, so a failure cannot equal 65535.
  EXPECT_EQ(read_as<std::optional<std::uint16_t>>(db(), "65535").value_or(std::nullopt), 65535);
  EXPECT_EQ(read_as<bool>(db(), "2"), true);
  EXPECT_EQ(read_as<double>(db(), "3"), 3.0);
  EXPECT_EQ(read_as<std::string>(db(), "'zoë'"), "zoë");
  EXPECT_EQ(read_as<std::optional<std::string>>(db(), "NULL"), std::nullopt);
  EXPECT_EQ(read_as<Value>(db(), "x'00ff'"), (Value{Blob{0x00, 0xff}}));
  EXPECT_EQ(read_as<Value>(db(), "1.5"), Value{1.5});

  // read is a plain function pointer, so one table can hold reads of different types; the type
  // lives in the function it points to.
  struct Refused {
    std::expected<void, DbError> (*read)(Connection&, const std::string&);
    std::string expression;
    DbErrorKind kind;
  };
  // The type arrives wrapped in std::type_identity so that it can be deduced from an argument. The
  // inner lambda captures nothing, which lets the + turn it into a function pointer; it drops the
  // value and passes on the error.
  const auto as = []<typename T>(std::type_identity<T>) {
    return +[](Connection& c, const std::string& e) -> std::expected<void, DbError> {
      auto value = read_as<T>(c, e);
      if (!value)
        return std::unexpected(value.error());
      return {};
    };
  };
  // Nothing is converted: '5' and 1.0 are refused as integers even though both spell a whole
  // number. The upper range cases lie one past the limit, such as 2147483648 for std::int32_t,
  // which ends at 2147483647. An optional accepts NULL in addition, but no other type and no wider
  // range.
  const Refused refused[] = {
      {as(std::type_identity<std::string>{}), "NULL", DbErrorKind::WrongType},
      {as(std::type_identity<std::string>{}), "5", DbErrorKind::WrongType},
      {as(std::type_identity<std::string>{}), "CAST(x'ff41' AS TEXT)", DbErrorKind::InvalidUtf8},
      {as(std::type_identity<std::int64_t>{}), "'5'", DbErrorKind::WrongType},
      {as(std::type_identity<std::int64_t>{}), "1.0", DbErrorKind::WrongType},
      {as(std::type_identity<std::int64_t>{}), "NULL", DbErrorKind::WrongType},
      {as(std::type_identity<std::int32_t>{}), "2147483648", DbErrorKind::OutOfRange},
      {as(std::type_identity<std::uint32_t>{}), "4294967296", DbErrorKind::OutOfRange},
      {as(std::type_identity<std::uint32_t>{}), "-1", DbErrorKind::OutOfRange},
      {as(std::type_identity<std::optional<std::uint16_t>>{}), "65536", DbErrorKind::OutOfRange},
      {as(std::type_identity<bool>{}), "'true'", DbErrorKind::WrongType},
      {as(std::type_identity<double>{}), "'1.5'", DbErrorKind::WrongType},
      {as(std::type_identity<std::optional<std::string>>{}), "x'41'", DbErrorKind::WrongType},
  };
  for (const auto& c : refused) {
    auto result = c.read(db(), c.expression);
    ASSERT_FALSE(result) << c.expression;
    EXPECT_EQ(result.error().kind, c.kind) << c.expression;
    // The message names the column, so a mapping fault is found from the error alone.
    EXPECT_NE(result.error().message.find("`value`"), std::string::npos) << result.error().message;
  }
}

// The check steps over runs of ASCII eight bytes at a time: a fault anywhere, a sequence across
// the end of a run and one cut off by the end of the text are all seen.
TEST(Utf8Check, FindsEveryFaultInLongTexts) {
  // Positions matter as much as bytes. After seven letters, a two-byte é starts at byte 8 and ends
  // in the next group of eight; after fifteen, \xC3 is byte 16 and its wrong follower byte 17.
  // \xED\xA0\x80 encodes a surrogate and \xE0\x80\x80 is longer than its character needs, both
  // forbidden in UTF-8. A hex escape takes in every hex digit behind it, so a literal is split
  // before letters a to f.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"abcdefgh", true},
      {"abcdefghé", true},
      {"abcdefg\xC3\xA9"
       "xyzabcdefgh",
       true},
      {"abcdefghabcdefgh\xF0\x9F\x98\x80", true},
      {"abcdefghijklmnop\xFF", false},
      {"abcdefg\xC3", false},
      {"abcdefgh\xED\xA0\x80"
       "abcdefgh",
       false},
      {"abcdefghijklmno\xC3\x28", false},
      {"\xE0\x80\x80"
       "abcdefghijklmnop",
       false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// The bytes of a text as stored, NUL and all, uncopied; none for every other value; a column past
// the row's end fails.
TEST_F(RowsTest, TextBytesAreTheStoredBytesOfTextsOnly) {
  Statement statement = MUST(db().prepare("SELECT 'a' || char(0) || 'é', NULL, 5, 1.5, x'41'"));
  ASSERT_TRUE(MUST(statement.step()));
  const Row row = statement.row();
  // The text is a, NUL and the two bytes of é, four in all; the expected view needs its explicit
  // length because it would otherwise end at the NUL.
  EXPECT_EQ(MUST(row.text_bytes(0)), std::optional<std::string_view>(std::string_view("a\0é", 4)));
  for (int column = 1; column <= 4; ++column)
    EXPECT_EQ(MUST(row.text_bytes(column)), std::optional<std::string_view>()) << column;
  auto beyond = row.text_bytes(5);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, DbErrorKind::BadIndex);
}

// Texts read from a table's pages, which SQLite would copy to end them with a NUL: the empty
// text stays a text, a text longer than a page (on overflow pages) comes back whole, and each
// value stays readable until the next step.
TEST_F(RowsTest, TextBytesOfStoredTextsAreTheirBytesWhole) {
  const std::string long_text = std::string(10'000, 'x') + "é" + std::string(10'000, 'y');
  const std::vector<std::string> stored = {"", "a", "ünïcode", long_text, std::string("a\0b", 3)};
  for (std::size_t at = 0; at < stored.size(); ++at)
    ASSERT_TRUE(execute(db(), "INSERT INTO t (id, name) VALUES (?1, ?2)", static_cast<std::int64_t>(at), stored[at]));
  Statement statement = MUST(db().prepare("SELECT name, name || '!' FROM t ORDER BY id"));
  for (const std::string& expected : stored) {
    ASSERT_TRUE(MUST(statement.step()));
    const Row row = statement.row();
    const std::optional<std::string_view> bytes = MUST(row.text_bytes(0));
    // Both columns are read before either is compared, so the second read must leave the first
    // view valid. The joined text is computed for the row and has no stored copy in a page.
    const std::optional<std::string_view> made = MUST(row.text_bytes(1));
    ASSERT_TRUE(bytes && made);
    EXPECT_EQ(*bytes, expected);
    EXPECT_EQ(*made, expected + "!");
  }
  EXPECT_FALSE(MUST(statement.step()));
}

TEST_F(RowsTest, OneRowQueryFailsOnNoRowAndOnNullText) {
  auto none = query_value<std::string>(db(), "SELECT name FROM t WHERE id = ?1", 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, DbErrorKind::NoRows);
  EXPECT_EQ(none.error().message, "Query returned no rows");

  auto optional = query_optional(db(), "SELECT name FROM t WHERE id = ?1", column<std::string>(0), 1);
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, std::nullopt);

  // A NULL in a row is not a missing row: the empty optional stands for no row alone, and a NULL
  // under a plain std::string column is an error.
  auto null_text = query_optional(db(), "SELECT NULL AS name", column<std::string>(0));
  ASSERT_FALSE(null_text);
  EXPECT_EQ(null_text.error().kind, DbErrorKind::WrongType);

  auto beyond = query_row(db(), "SELECT 1", column<std::int64_t>(1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, DbErrorKind::BadIndex);
}

TEST_F(RowsTest, RowListReturnsOnlyTheFailureOfItsThirdRow) {
  // One unreadable row fails the whole list; the 1 and 2 before it are not returned.
  auto rows = query_rows(db(), "SELECT value FROM json_each('[1, 2, \"three\", 4]')", column<std::int64_t>(0));
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind, DbErrorKind::WrongType);

  auto good = query_rows(db(), "SELECT value FROM json_each(?1) ORDER BY key", column<std::int64_t>(0), "[3, 1, 2]");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, (std::vector<std::int64_t>{3, 1, 2}));
}

TEST_F(RowsTest, InputIsBoundNeverFormatted) {
  const std::string hostile = "x'); DROP TABLE t; --";
  ASSERT_EQ(execute(db(), "INSERT INTO t (name) VALUES (?1)", hostile), 1);
  EXPECT_EQ(query_value<std::string>(db(), "SELECT name FROM t"), hostile);

  // The number of values must equal the number of parameters in both directions; SQLite itself
  // would treat an unbound one as NULL.
  auto wrong_count = execute(db(), "INSERT INTO t (name) VALUES (?1)", "a", "b");
  ASSERT_FALSE(wrong_count);
  EXPECT_EQ(wrong_count.error().kind, DbErrorKind::ParameterCount);
  auto too_few = execute(db(), "INSERT INTO t (id, name) VALUES (?1, ?2)", 5);
  ASSERT_FALSE(too_few);
  EXPECT_EQ(too_few.error().kind, DbErrorKind::ParameterCount);

  // Two statements in one text never run as one statement.
  EXPECT_FALSE(execute(db(), "DELETE FROM t; DROP TABLE t"));
  EXPECT_FALSE(pragma_value<std::int64_t>(db(), "user_version; DROP TABLE t"));
  EXPECT_FALSE(pragma_value<std::int64_t>(db(), "user_version", "main; DROP TABLE t"));
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM t"), 1);
}

TEST_F(RowsTest, PragmaCollectAndCountHelpers) {
  ASSERT_TRUE(db().execute_batch("PRAGMA user_version = 15"));
  EXPECT_EQ(pragma_value<std::int64_t>(db(), "user_version"), 15);
  EXPECT_EQ(pragma_value<std::int64_t>(db(), "user_version", "main"), 15);
  EXPECT_EQ(collect_rows(db(), "PRAGMA quick_check(5)"), (std::vector<std::string>{"ok"}));

  // The second argument counts the columns after the first: 2 reads columns 0 to 2, three numbers
  // in all.
  auto counts = query_row(db(), "SELECT 7, 2, 0", [](const Row& row) { return read_count_columns(row, 2); });
  EXPECT_EQ(counts, (std::vector<std::int64_t>{7, 2, 0}));
  auto bad = query_row(db(), "SELECT 7, 'x'", [](const Row& row) { return read_count_columns(row, 1); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, DbErrorKind::WrongType);
}

TEST_F(RowsTest, SqliteFailuresKeepTheirCodes) {
  ASSERT_TRUE(execute(db(), "INSERT INTO t (id, name) VALUES (1, 'a')"));
  auto duplicate = execute(db(), "INSERT INTO t (id, name) VALUES (1, 'b')");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, DbErrorKind::Sqlite);
  // SQLite's extended code for a duplicate primary key is 1555; its low eight bits, 1555 - 6 x 256
  // = 19, are the primary code.
  EXPECT_EQ(duplicate.error().primary_code(), 19); // SQLITE_CONSTRAINT
  EXPECT_NE(duplicate.error().message.find("UNIQUE"), std::string::npos) << duplicate.error().message;
}

TEST_F(RowsTest, CachedStatementsAreReusedAndBounded) {
  sqlite3_stmt* first = nullptr;
  {
    auto statement = db().prepare_cached("SELECT ?1");
    ASSERT_TRUE(statement);
    // The raw handle is kept for comparison alone. The scope ends before the next lookup, which
    // puts the statement back into the cache where it can be found again.
    first = (*statement)->handle();
  }
  {
    auto again = db().prepare_cached("SELECT ?1");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->handle(), first);
    // Bindings were cleared when it went back into the cache.
    ASSERT_TRUE((*again)->step());
    EXPECT_EQ((*again)->row().get<Value>(0), Value{Null{}});
  }
  // Walks the statements SQLite still holds for this connection, so those resting in the cache are
  // counted too.
  const auto live_statements = [&] {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db().handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(db().handle(), s))
      ++count;
    return count;
  };
  { auto other = db().prepare_cached("SELECT 2"); }
  EXPECT_EQ(live_statements(), 2);
  // Lowering the limit finalizes the surplus at once, without waiting for another lookup.
  db().set_statement_cache_capacity(1);
  EXPECT_EQ(live_statements(), 1);
}

TEST_F(RowsTest, TransactionAndSavepointRollBackOnEveryEarlyReturn) {
  // TRY leaves the lambda at the second insert, so commit() is not reached and the transaction's
  // destructor undoes the first insert.
  const auto insert_then_fail = [&](std::string_view name) -> std::expected<void, DbError> {
    auto transaction = TRY(Transaction::begin(db(), TransactionBehavior::Immediate));
    TRY(execute(db(), "INSERT INTO t (name) VALUES (?1)", name));
    TRY(execute(db(), "INSERT INTO t (name) VALUES (NULL)")); // NOT NULL fails here
    return transaction.commit();
  };
  EXPECT_FALSE(insert_then_fail("lost"));
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM t"), 0);

  {
    auto outer = Transaction::begin(db(), TransactionBehavior::Deferred);
    ASSERT_TRUE(outer);
    ASSERT_TRUE(execute(db(), "INSERT INTO t (name) VALUES ('kept')"));
    {
      auto inner = Savepoint::begin(db(), "tessaly_test");
      ASSERT_TRUE(inner);
      ASSERT_TRUE(execute(db(), "INSERT INTO t (name) VALUES ('dropped')"));
    } // not committed: rolled back to the savepoint only
    ASSERT_TRUE(outer->commit());
  }
  EXPECT_EQ(query_rows(db(), "SELECT name FROM t", column<std::string>(0)), (std::vector<std::string>{"kept"}));

  {
    // Outside a transaction, a SQLite savepoint opens one and releasing it commits, so none may be
    // left open afterwards.
    auto alone = Savepoint::begin(db(), "tessaly_alone");
    ASSERT_TRUE(alone);
    ASSERT_TRUE(execute(db(), "INSERT INTO t (name) VALUES ('released')"));
    ASSERT_TRUE(alone->commit());
  }
  EXPECT_FALSE(db().in_transaction());
  EXPECT_EQ(query_value<std::int64_t>(db(), "SELECT count(*) FROM t"), 2);
  // A savepoint's name cannot be bound either, so one that carries more SQL must be refused.
  EXPECT_FALSE(Savepoint::begin(db(), "x; DROP TABLE t"));
}

TEST(ConnectionOpen, APathAlwaysNamesAFile) {
  testing::TempDir dir;
  // The names below are relative, so the working folder moves into the temp folder. It belongs to
  // the whole process and is put back at the end.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // SQLite can take either name as a request for a database in memory; here each must end up as a
  // file of that very name.
  for (const char* name : {"file:library.db?mode=memory", ":memory:"}) {
    {
      auto opened = Connection::open(name, OpenMode::ReadWriteCreate);
      ASSERT_TRUE(opened) << name;
      // The table gives SQLite something to write, since opening alone may leave no file; the
      // scope then closes the connection before the file is looked for.
      ASSERT_TRUE(opened->execute_batch("CREATE TABLE kept (x);"));
    }
    EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
  }
  auto absolute = Connection::open(dir / "file:x.db?mode=memory", OpenMode::ReadWriteCreate);
  ASSERT_TRUE(absolute);
  ASSERT_TRUE(absolute->execute_batch("CREATE TABLE kept (x);"));
  EXPECT_TRUE(std::filesystem::exists(dir / "file:x.db?mode=memory"));
  EXPECT_FALSE(Connection::open(dir / "missing.db", OpenMode::ReadWrite));
  std::filesystem::current_path(previous);
}

TEST(TakeChars, CountsCharactersNotBytes) {
  struct Case {
    std::string_view text;
    std::size_t count;
    std::string_view expected;
  };
  // A character is one code point: é takes two bytes, 日 three and 😀 four, so a cut by bytes could
  // split them. A count beyond the end returns the whole text.
  const Case cases[] = {
      {"aéiou", 2, "aé"},  {"aéiou", 10, "aéiou"}, {"aéiou", 0, ""},  {"", 3, ""},
      {"日本語", 1, "日"}, {"a😀b", 2, "a😀"},       {"abc", 3, "abc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take_chars(c.text, c.count), c.expected) << c.text << " " << c.count;
  EXPECT_EQ(take_chars("aéiou", 2).size(), 3u);
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is passed because the text starts with a NUL. A digest is 32 bytes of two hex
  // digits each, so 64 characters whatever the input.
  EXPECT_EQ(sha256_hex(std::string_view("\0\xff", 2)).size(), 64u);
}

} // namespace
} // namespace tessalytack::db
