/*
 * Checks how reading progress, the two reading settings and the tidy change bookmark rows, working
 * on the database connection that ModelTest provides. The tests plant rows and raw setting text,
 * call the reading functions, then read the table back with SQL, so what was stored is compared
 * and not just what was answered. The revision column is the witness throughout: it goes up by one
 * when a call writes a row and stays put when there is nothing to change. Settings are read from
 * the database at the time of the call, so a test must write them before the step that depends on
 * them.
 */
#include "library/bookmarks/reading.hpp"

#include "library/model_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace tessalytack::library {
namespace {

// Revision is kept beside the two values so that one comparison also catches a write that changed
// nothing else. The defaulted comparison is exact, with no tolerance for doubles.
struct Stored {
  double progress = 0;
  std::optional<std::string> read_at;
  std::int64_t revision = 0;
  bool operator==(const Stored&) const = default;
};

class ReadingTest : public ModelTest {
protected:
  Stored stored(std::int64_t id) {
    return checked(db::query_row(
        connection_, "SELECT reading_progress, read_at, revision FROM bookmarks WHERE id = ?1",
        [](const db::Row& row) -> std::expected<Stored, db::DbError> {
          return Stored{TRY(row.get<double>(0)), TRY(row.get<std::optional<std::string>>(1)),
                        TRY(row.get<std::int64_t>(2))};
        },
        id));
  }
  // Writes the text as given, past the typed write functions, so a test can plant values such as
  // "off" or "+-3".
  void set_setting(const std::string& key, const std::string& value) {
    checked(db::execute(connection_, "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
  }
};

TEST_F(ReadingTest, ProgressIsClampedAndMarksReadOnce) {
  // The row starts with progress 0 and revision 1. The steps share it and run in order, so each
  // expected revision builds on the step before.
  const std::int64_t id = add(Seed("https://a.test/1").reading("2025-01-01T00:00:00.000Z"));
  const struct {
    double reported;
    double progress;
    bool read;
    std::int64_t revision;
  } steps[] = {
      {-0.2, 0, false, 1},                                    // equal to the stored 0: nothing written
      {0.25, 0.25, false, 2},                                 // within the range, stored exactly
      {1e308, 1, true, 3},                                    // clamps to 1 and marks read
      {1, 1, true, 3},                                        // a second report of the end writes nothing
      {0.5, 0.5, true, 4},                                    // scrolling back keeps the read mark
      {std::numeric_limits<double>::quiet_NaN(), 0, true, 5}, // no progress rather than a NULL
      {-std::numeric_limits<double>::infinity(), 0, true, 5},
  };
  std::optional<std::string> first_read;
  for (const auto& step : steps) {
    const auto answer = set_reading_progress_row(connection_, id, step.reported);
    ASSERT_TRUE(answer) << answer.error().message;
    const Stored now = stored(id);
    EXPECT_EQ(now.progress, step.progress) << step.reported;
    EXPECT_EQ(now.read_at.has_value(), step.read) << step.reported;
    EXPECT_EQ(now.revision, step.revision) << step.reported;
    EXPECT_EQ(answer->revision, now.revision);
    EXPECT_EQ(answer->reading_progress, now.progress);
    if (now.read_at && !first_read)
      first_read = now.read_at;
    // Before the end is reached both sides are empty. From the 1e308 step on, the stored time must
    // stay the same text, even after progress falls back to 0.5 and to 0.
    EXPECT_EQ(now.read_at, first_read) << "an earlier read mark is never moved";
  }
}

TEST_F(ReadingTest, MarkAtEndSetting) {
  const struct {
    std::optional<std::string> stored;
    bool on;
  } cases[] = {{std::nullopt, true}, {"false", false}, {"true", true}, {"False", true}, {"0", true}, {"off", true}};
  // The exact text "false" turns the setting off; a missing row and near misses such as "False",
  // "0" and "off" count as on.
  for (const auto& c : cases) {
    // Without this the value of the case before would still be there when the missing case is
    // read.
    sql("DELETE FROM app_settings WHERE key = 'reading_mark_at_end'");
    if (c.stored)
      set_setting("reading_mark_at_end", *c.stored);
    EXPECT_EQ(read_reading_mark_at_end(connection_), c.on) << c.stored.value_or("(missing)");
  }

  const std::int64_t id = add(Seed("https://a.test/1"));
  ASSERT_TRUE(write_reading_mark_at_end(connection_, false));
  ASSERT_TRUE(set_reading_progress_row(connection_, id, 1));
  // With the setting off, reaching the end stores progress 1 and moves the revision from 1 to 2,
  // but leaves no read mark.
  EXPECT_EQ(stored(id), (Stored{1, std::nullopt, 2}));
  ASSERT_TRUE(write_reading_mark_at_end(connection_, true));
  // Progress is already 1, yet this report does write: the row has no read mark and the setting is
  // on now, so the mark is added and the revision becomes 3.
  ASSERT_TRUE(set_reading_progress_row(connection_, id, 1));
  EXPECT_TRUE(stored(id).read_at.has_value());
  EXPECT_EQ(stored(id).revision, 3);
}

TEST_F(ReadingTest, ProgressOnTrashedOrMissingBookmark) {
  const std::int64_t id = add(Seed("https://a.test/1").trashed("2025-05-01T00:00:00.000Z"));
  const auto answer = set_reading_progress_row(connection_, id, 0.7);
  ASSERT_TRUE(answer);
  // A trashed bookmark gives a successful answer with nothing written: progress stays 0 and the
  // revision 1. An id with no row is an error instead.
  EXPECT_EQ(stored(id), (Stored{0, std::nullopt, 1}));
  const auto missing = set_reading_progress_row(connection_, 999, 0.7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, db::DbErrorKind::NoRows);
}

TEST_F(ReadingTest, KeepDaysSetting) {
  // White space around the number, a sign and leading zeros are accepted, so "-0" is 0 and "0012"
  // is 12. Negative numbers, fractions, inner spaces and values too large for 64 bits fall back to
  // 7 days, while the largest 64-bit value itself is kept.
  const struct {
    std::optional<std::string> stored;
    std::int64_t days;
  } cases[] = {
      {std::nullopt, 7},
      {"0", 0},
      {" 14\u00a0", 14},
      {"+3", 3},
      {"-3", 7},
      {"7.5", 7},
      {"abc", 7},
      {"", 7},
      {"+", 7},
      {"+-3", 7},
      {"3 4", 7},
      {"-0", 0},
      {"0012", 12},
      {"12345678901234567890", 7},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) {
    sql("DELETE FROM app_settings WHERE key = 'reading_keep_days'");
    if (c.stored)
      set_setting("reading_keep_days", *c.stored);
    EXPECT_EQ(read_reading_keep_days(connection_), c.days) << c.stored.value_or("(missing)");
  }
}

TEST_F(ReadingTest, TidyTakesOutWhatWasReadLongEnoughAgo) {
  using namespace std::chrono;
  // With the default of 7 days the limit is 2025-06-08 at 12:00. A bookmark read at exactly that
  // moment is taken out; one read a millisecond later stays.
  const values::UtcTime now = sys_days{2025y / 6 / 15} + 12h;
  auto read_at = [&](std::string url, std::string when) {
    return add(Seed(std::move(url)).reading("2025-01-01T00:00:00.000Z").read(std::move(when)));
  };
  const std::int64_t exactly = read_at("https://a.test/exact", "2025-06-08T12:00:00.000Z");
  const std::int64_t older = read_at("https://a.test/older", "2025-01-08T12:00:00.000Z");
  read_at("https://a.test/later", "2025-06-08T12:00:00.001Z");
  // This row and the next two each miss one condition: never read, not on the reading list, or in
  // the trash.
  add(Seed("https://a.test/unread").reading("2025-01-01T00:00:00.000Z"));
  add(Seed("https://a.test/outside").read("2025-01-01T00:00:00.000Z"));
  add(Seed("https://a.test/trashed")
          .trashed("2025-02-01T00:00:00.000Z")
          .reading("2025-01-01T00:00:00.000Z")
          .read("2025-01-01T00:00:00.000Z"));

  // In SQLite, joining text with NULL gives NULL, so the empty times are replaced by "-". Revision
  // and updated_at are included to show up unwanted writes.
  const auto snapshot = [&] {
    return checked(db::query_rows(connection_,
                                  "SELECT url || ' ' || ifnull(reading_at, '-') || ' ' || ifnull(read_at, '-') || ' ' "
                                  "|| revision || ' ' || updated_at FROM bookmarks ORDER BY id",
                                  db::column<std::string>(0)));
  };

  // A billion days reaches back millions of years, far beyond what a four-digit year can hold. The
  // tidy must then find nothing, not fail or pick rows by a wrapped date.
  set_setting("reading_keep_days", "1000000000");
  const std::vector<std::string> before = snapshot();
  EXPECT_EQ(tidy_reading(connection_, now).value(), std::vector<std::int64_t>{});
  EXPECT_EQ(snapshot(), before);

  sql("DELETE FROM app_settings WHERE key = 'reading_keep_days'");
  std::vector<std::int64_t> tidied = tidy_reading(connection_, now).value();
  // Sorting keeps the order of the returned ids out of the test.
  std::ranges::sort(tidied);
  EXPECT_EQ(tidied, (std::vector<std::int64_t>{exactly, older}));
  // Tidied rows lose reading_at but keep read_at, and updated_at is the time passed in, not the
  // clock. The other four rows keep their revision of 1.
  EXPECT_EQ(snapshot(), (std::vector<std::string>{
                            "https://a.test/exact - 2025-06-08T12:00:00.000Z 2 2025-06-15T12:00:00.000Z",
                            "https://a.test/older - 2025-01-08T12:00:00.000Z 2 2025-06-15T12:00:00.000Z",
                            "https://a.test/later 2025-01-01T00:00:00.000Z 2025-06-08T12:00:00.001Z 1 "
                            "2025-01-01T00:00:00.000Z",
                            "https://a.test/unread 2025-01-01T00:00:00.000Z - 1 2025-01-01T00:00:00.000Z",
                            "https://a.test/outside - 2025-01-01T00:00:00.000Z 1 2025-01-01T00:00:00.000Z",
                            "https://a.test/trashed 2025-01-01T00:00:00.000Z 2025-01-01T00:00:00.000Z 1 "
                            "2025-01-01T00:00:00.000Z",
                        }));
  // The two rows are off the reading list now, so a second run has nothing to take.
  EXPECT_EQ(tidy_reading(connection_, now).value(), std::vector<std::int64_t>{});
}

} // namespace
} // namespace tessalytack::library
