// unhex as SQLite 3.41 defines it, registered by the program on SQLite 3.40.
#include "db/rows.hpp"
#include "db/unhex.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tessalytack::db {
namespace {

TEST(Unhex, DecodesLikeSqlitesOwn) {
  auto opened = Connection::open_in_memory();
  ASSERT_TRUE(opened);
  Connection& connection = *opened;
  ASSERT_TRUE(register_unhex(connection));
  // Each expression and what "SELECT hex(expression), typeof(expression)" gives.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"unhex('0123456789ABCDEF')", "0123456789ABCDEF", "blob"},
      {"unhex('0123456789abcdef')", "0123456789ABCDEF", "blob"},
      {"unhex('')", "", "blob"},
      {"unhex('ABC')", "", "null"},
      {"unhex('0xff')", "", "null"},
      {"unhex('12 34')", "", "null"},
      {"unhex(NULL)", "", "null"},
      {"unhex(1234)", "1234", "blob"},
      {"unhex('12 34-56', ' -')", "123456", "blob"},
      {"unhex('1 234', ' ')", "", "null"},     // a pair may not be split
      {"unhex('12ö34', 'ö')", "1234", "blob"}, // multi-byte ignore characters
      {"unhex('12ö34', 'o')", "", "null"},
      {"unhex('1234', NULL)", "", "null"},
      {"unhex('12x34', '0x')", "1234", "blob"}, // digits in Y change nothing
  };
  for (const auto& [expression, hex, type] : cases) {
    auto row = query_row(connection, fmt::format("SELECT hex({0}), typeof({0})", expression),
                         [](const Row& r) -> std::expected<std::pair<std::string, std::string>, DbError> {
                           return std::pair{TRY(r.get<std::string>(0)), TRY(r.get<std::string>(1))};
                         });
    ASSERT_TRUE(row) << expression << ": " << row.error().message;
    EXPECT_EQ(row->first, hex) << expression;
    EXPECT_EQ(row->second, type) << expression;
  }
}

} // namespace
} // namespace tessalytack::db
