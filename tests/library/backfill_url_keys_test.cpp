// Filling in missing URL keys on a real library file.
#include "db/rows.hpp"
#include "library/duplicates/backfill_url_keys.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tessalytack::library {
namespace {

// The count returned is of the rows tried, not of the keys written: the first pass tries rows 1
// and 2 and returns 2, though only row 1 gets a key. The second pass finds row 2 still without one
// and returns 1.
TEST(BackfillUrlKeys, KeysRowsWithoutKeyAndRetriesKeylessOnes) {
  testing::TempDir dir;
  db::Connection connection = testing::open_fresh_library(dir / "tessalytack.db");
  // The domain is derived from the same bound URL. A failed ASSERT leaves only this lambda, not
  // the test.
  const auto add = [&](std::int64_t id, const std::string& url, std::optional<std::string> key) {
    auto added = db::execute(connection,
                             "INSERT INTO bookmarks (id, uid, url, title, domain, url_key, created_at, updated_at) "
                             "VALUES (?1, ?2, ?3, 'T', zq_domain(?3), ?4, 't', 't')",
                             id, "uid-" + std::to_string(id), url, key);
    ASSERT_TRUE(added) << added.error().message;
  };
  add(1, "https://www.example.com/a/?utm_source=x", std::nullopt);
  add(2, "mailto:someone@example.com", std::nullopt);
  add(3, "https://kept.example/", "a key written earlier");

  EXPECT_EQ(backfill_url_keys(connection), 2);
  const auto key_of = [&](std::int64_t id) {
    return db::query_value<std::optional<std::string>>(connection, "SELECT url_key FROM bookmarks WHERE id = ?1", id)
        .value_or(std::optional<std::string>("(the read failed)"));
  };

  EXPECT_EQ(key_of(1), std::optional<std::string>("example.com/a"));
  EXPECT_EQ(key_of(2), std::optional<std::string>());
  EXPECT_EQ(key_of(3), std::optional<std::string>("a key written earlier"));
  // Only the keyless row is tried again.
  EXPECT_EQ(backfill_url_keys(connection), 1);
}

} // namespace
} // namespace tessalytack::library
