// The feed interval setting read back from a real library file, with its fallbacks.
#include "feeds/refresh_minutes.hpp"

#include "db/rows.hpp"
#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessalytack::feeds {
namespace {

// A missing row reads as 60, and so does text that is not wholly a number: surrounding spaces, a
// second sign, an exponent, a hex prefix or a fraction. One leading plus is accepted, and "0"
// stays 0 instead of becoming an hour. 4294967295 is the largest 32-bit value, so 4294967296 falls
// back rather than wrapping to 0.
TEST(ReadFeedsRefreshMinutes, FallsBackToAnHourForAnythingButAnUnsignedNumber) {
  testing::TempDir dir;
  db::Connection connection = testing::open_fresh_library(dir / "tessalytack.db");
  const struct {
    std::optional<std::string> stored;
    std::uint32_t minutes;
  } cases[] = {
      {std::nullopt, 60}, {"30", 30},  {"+30", 30}, {"0", 0},     {"1440", 1440}, {"4294967295", 4294967295u},
      {"4294967296", 60}, {"-5", 60},  {"", 60},    {"+", 60},    {"++5", 60},    {"+-5", 60},
      {" 30", 60},        {"30 ", 60}, {"3e1", 60}, {"0x1e", 60}, {"30.0", 60},
  };
  for (const auto& c : cases) {
    // Clears the previous case's row, so each case reads only the value it stored, or none.
    ASSERT_TRUE(db::execute(connection, "DELETE FROM app_settings WHERE key = 'feeds_refresh_minutes'"));
    if (c.stored) {
      ASSERT_TRUE(db::execute(connection, "INSERT INTO app_settings (key, value) VALUES ('feeds_refresh_minutes', ?1)",
                              *c.stored));
    }
    EXPECT_EQ(read_feeds_refresh_minutes(connection), c.minutes) << (c.stored ? "'" + *c.stored + "'" : "missing");
  }
}

} // namespace
} // namespace tessalytack::feeds
