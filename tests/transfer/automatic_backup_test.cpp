// Automatic copies: when one is due, how it is named and written, and which copies the
// calendar retention keeps, on real files in a temp folder.
#include "transfer/automatic_backup.hpp"
#include "transfer/backup_retention.hpp"

#include "db/rows.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::UnorderedElementsAreArray;

sys_seconds at(year_month_day date, int hour = 12, int minute = 0, int second = 0) {
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

std::string name_at(sys_seconds time) { return automatic_copy_name(time); }

TEST(AutomaticCopyTime, ReadsOnlyTheExactShape) {
  const struct {
    std::string name;
    std::optional<sys_seconds> time;
  } cases[] = {
      {"tessalytack.auto-20261215-083000.db", at(2026y / December / 15, 8, 30)},
      {"tessalytack.auto-20240229-235959.db", at(2024y / February / 29, 23, 59, 59)},
      {"tessalytack.auto-20230229-120000.db", std::nullopt}, // no such day
      {"tessalytack.auto-20261215-240000.db", std::nullopt},
      {"tessalytack.auto-20261315-120000.db", std::nullopt},
      {"tessalytack.auto-garbage.db", std::nullopt},
      {"tessalytack.auto-2026121-5083000.db", std::nullopt},
      {"tessalytack.auto-20261215-083000.db.partial", std::nullopt},
      {"tessalytack.auto-+0261215-083000.db", std::nullopt},
      {"tessalytack.before-v15.db", std::nullopt},
      {"tessalytack.auto-20261215-083000", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(automatic_copy_time(c.name), c.time) << c.name;
}

TEST(ManualCopyTime, ReadsTheTimeWithOrWithoutItsNumber) {
  const struct {
    std::string name;
    std::optional<sys_seconds> time;
  } cases[] = {
      {"tessalytack.manual-20261215-083000.db", at(2026y / December / 15, 8, 30)},
      {"tessalytack.manual-20261215-083000-2.db", at(2026y / December / 15, 8, 30)},
      {"tessalytack.manual-20261215-083000-9999.db", at(2026y / December / 15, 8, 30)},
      {"tessalytack.manual-20261215-083000-.db", std::nullopt},
      {"tessalytack.manual-20261215-083000-x.db", std::nullopt},
      {"tessalytack.manual-20261215-083000_2.db", std::nullopt},
      {"tessalytack.manual-20261215-083000-12345.db", std::nullopt},
      {"tessalytack.manual-20230229-120000.db", std::nullopt},
      {"tessalytack.manual-2026121.db", std::nullopt},
      {"tessalytack.manual-20261215-083000.db.partial", std::nullopt},
      {"tessalytack.auto-20261215-083000.db", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(manual_copy_time(c.name), c.time) << c.name;
  EXPECT_EQ(dated_copy_time("tessalytack.auto-20261215-083000.db"), at(2026y / December / 15, 8, 30));
  EXPECT_EQ(dated_copy_time("tessalytack.manual-20261215-083000-3.db"), at(2026y / December / 15, 8, 30));
  EXPECT_EQ(dated_copy_time("tessalytack.before-v15.db"), std::nullopt);
}

TEST(AutomaticCopyName, IsTheUtcTimeWhateverTheZone) {
  testing::ScopedEnv env;
  // A zone spelled by its rule, so no time zone data is needed.
  env.set("TZ", "EST5");
  ::tzset();
  const auto time = at(2026y / December / 15, 23, 5, 9) + milliseconds(999);
  EXPECT_EQ(automatic_copy_name(time), "tessalytack.auto-20261215-230509.db");
  env.unset("TZ");
  ::tzset();
}

// Answers the names of the copies the rule keeps.
std::set<std::string> kept_of(const std::vector<sys_seconds>& times) {
  std::vector<DatedCopy> copies;
  for (const sys_seconds time : times)
    copies.push_back(DatedCopy{name_at(time), time});
  const std::vector<bool> kept = copies_to_keep(copies);
  EXPECT_EQ(kept.size(), copies.size());
  std::set<std::string> names;
  for (std::size_t i = 0; i < copies.size(); ++i)
    if (kept[i])
      names.insert(copies[i].path.string());
  return names;
}

std::vector<sys_seconds> daily(sys_days last, int count, int hour = 12) {
  std::vector<sys_seconds> times;
  for (int i = 0; i < count; ++i)
    times.push_back(last - days(i) + hours(hour));
  return times;
}

TEST(CopiesToKeep, SevenDaysThenFourEarlierWeeks) {
  const sys_days sunday = sys_days(2026y / December / 13);
  ASSERT_EQ(weekday(sunday), Sunday);
  {
    // Ten days ending on a Sunday: Monday to Sunday, and the newest of the week before.
    const auto times = daily(sunday, 10);
    std::set<std::string> expected;
    for (int i = 0; i < 8; ++i)
      expected.insert(name_at(times[i]));
    EXPECT_EQ(kept_of(times), expected);
  }
  {
    // Three on one day: only the newest.
    const std::vector<sys_seconds> times = {at(2026y / December / 15, 1), at(2026y / December / 15, 9),
                                            at(2026y / December / 15, 5)};
    EXPECT_EQ(kept_of(times), std::set<std::string>{name_at(times[1])});
  }
  {
    // Seven days over two weeks, the oldest a Wednesday: a copy on that week's Monday goes, one
    // on the Sunday before stays as a weekly copy.
    const sys_days tuesday = sys_days(2026y / December / 15);
    auto times = daily(tuesday, 7); // Tuesday back to Wednesday of the week before
    ASSERT_EQ(weekday(floor<days>(times.back())), Wednesday);
    std::set<std::string> expected;
    for (const auto time : times)
      expected.insert(name_at(time));
    const sys_seconds monday = times.back() - days(2);
    const sys_seconds sunday_before = times.back() - days(3);
    times.push_back(monday);
    times.push_back(sunday_before);
    expected.insert(name_at(sunday_before));
    EXPECT_EQ(kept_of(times), expected);
  }
  {
    // Sixty days: 7 daily plus the newest copy of each of the 4 weeks before the oldest daily one.
    const auto times = daily(sunday, 60);
    std::set<std::string> expected;
    for (int i = 0; i < 7; ++i)
      expected.insert(name_at(times[i]));
    for (int week = 1; week <= 4; ++week)
      expected.insert(name_at(times[7 * week])); // the Sundays of the weeks before
    EXPECT_EQ(kept_of(times), expected);
  }
  {
    // 2025-12-29 is in week 1 of 2026, later than week 52 of 2025, so it is no weekly copy when
    // the oldest daily copy lies in week 1.
    std::vector<sys_seconds> times = daily(sys_days(2026y / January / 10), 7); // Jan 4 .. Jan 10
    const sys_seconds new_year_week = at(2025y / December / 29);
    const sys_seconds week_52 = at(2025y / December / 28);
    times.push_back(new_year_week);
    times.push_back(week_52);
    const auto kept = kept_of(times);
    EXPECT_FALSE(kept.contains(name_at(new_year_week))); // same ISO week as Jan 4, older
    EXPECT_TRUE(kept.contains(name_at(week_52)));
    EXPECT_EQ(kept.size(), 8u);
  }
  EXPECT_TRUE(copies_to_keep({}).empty());
}

class AutomaticBackupTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto opened = db::Connection::open(dir_ / "tessalytack.db", db::OpenMode::ReadWriteCreate);
    ASSERT_TRUE(opened) << opened.error().message;
    connection_.emplace(std::move(*opened));
    ASSERT_TRUE(connection_->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES ('kept');"));
  }
  fs::path backups() const { return dir_ / "backups"; }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(backups()))
      names.insert(entry.path().filename().string());
    return names;
  }

  testing::TempDir dir_;
  std::optional<db::Connection> connection_;
};

TEST_F(AutomaticBackupTest, DueWithoutACopyOrOnceTheNewestIsADayOld) {
  const sys_seconds now = at(2026y / December / 15, 10);
  EXPECT_TRUE(backups_due(backups(), now)); // no folder
  fs::create_directories(backups());
  EXPECT_TRUE(backups_due(backups(), now)); // empty
  // Names that are no dated copy do not count.
  for (const char* name : {"tessalytack.auto-garbage.db", "tessalytack.before-v15.db",
                           "tessalytack.auto-20261215-090000.db.partial", "tessalytack.before-restore-x.db"})
    testing::write_file(backups() / name, "x");
  EXPECT_TRUE(backups_due(backups(), now));

  testing::write_file(backups() / name_at(now - hours(2)), "x");
  testing::write_file(backups() / name_at(now - days(3)), "x");
  EXPECT_FALSE(backups_due(backups(), now));
  EXPECT_FALSE(backups_due(backups(), now + hours(22) - seconds(1)));
  EXPECT_TRUE(backups_due(backups(), now + hours(22)));

  // A copy dated in the future holds the next one off until a day after its date.
  testing::write_file(backups() / name_at(now + days(2)), "x");
  EXPECT_FALSE(backups_due(backups(), now + days(2) + hours(23)));
  EXPECT_TRUE(backups_due(backups(), now + days(3)));
}

TEST_F(AutomaticBackupTest, WritesTheCopyAndPrunesOnlyDatedCopies) {
  const sys_seconds now = at(2026y / December / 15, 10);
  fs::create_directories(backups());
  const std::vector<std::string> others = {"tessalytack.before-v15.db", "tessalytack.auto-garbage.db", "notes.txt"};
  for (const auto& name : others)
    testing::write_file(backups() / name, "x");
  // Two on one earlier day: the older of them goes once the new copy is written.
  testing::write_file(backups() / name_at(now - days(1) - hours(2)), "x");
  testing::write_file(backups() / name_at(now - days(1)), "x");

  auto copy = make_automatic_backup(*connection_, backups(), now + milliseconds(250));
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, backups() / "tessalytack.auto-20261215-100000.db");
  std::vector<std::string> expected = others;
  expected.push_back(name_at(now - days(1)));
  expected.push_back(copy->filename().string());
  EXPECT_THAT(files(), UnorderedElementsAreArray(expected));

  auto read = db::Connection::open(*copy, db::OpenMode::ReadOnly);
  ASSERT_TRUE(read);
  EXPECT_EQ(db::query_value<std::string>(*read, "SELECT x FROM t"), "kept");
}

TEST_F(AutomaticBackupTest, CopiesMadeByHandAllStayUntilTenNewerOnesAreMade) {
  const sys_seconds now = at(2026y / December / 15, 10);
  fs::create_directories(backups());
  testing::write_file(backups() / name_at(now - hours(3)), "x");

  // Two in the same second and a third later that day: all three stay beside the automatic copy.
  std::vector<std::string> made;
  for (const sys_seconds time : {now, now, now + hours(1)}) {
    auto copy = make_manual_backup(*connection_, backups(), time + milliseconds(300));
    ASSERT_TRUE(copy) << copy.error();
    made.push_back(copy->filename().string());
  }
  EXPECT_EQ(made, (std::vector<std::string>{"tessalytack.manual-20261215-100000.db",
                                            "tessalytack.manual-20261215-100000-2.db",
                                            "tessalytack.manual-20261215-110000.db"}));
  std::vector<std::string> expected = made;
  expected.push_back(name_at(now - hours(3)));
  EXPECT_THAT(files(), UnorderedElementsAreArray(expected));
  auto read = db::Connection::open(backups() / made[1], db::OpenMode::ReadOnly);
  ASSERT_TRUE(read);
  EXPECT_EQ(db::query_value<std::string>(*read, "SELECT x FROM t"), "kept");

  // An automatic copy's pruning leaves them alone, and a hand-made copy counts as the day's copy.
  ASSERT_TRUE(make_automatic_backup(*connection_, backups(), now + hours(2)));
  EXPECT_EQ(files().size(), 4u);
  EXPECT_FALSE(backups_due(backups(), now + hours(1) + days(1) - seconds(1)));

  // Past ten, the oldest hand-made copies go; the numbered one of a second is the newer of the two.
  for (int minute = 1; minute <= 8; ++minute)
    ASSERT_TRUE(make_manual_backup(*connection_, backups(), now + hours(3) + minutes(minute)));
  const std::set<std::string> left = files();
  EXPECT_EQ(left.size(), 11u);
  EXPECT_FALSE(left.contains(made[0]));
  EXPECT_TRUE(left.contains(made[1]));
  EXPECT_TRUE(left.contains("tessalytack.auto-20261215-120000.db"));
}

TEST_F(AutomaticBackupTest, AFailedCopyAnswersItsText) {
  const sys_seconds now = at(2026y / December / 15, 10);
  // The backups "folder" is a plain file, so nothing can be written into it.
  testing::write_file(backups(), "not a folder");
  auto copy = make_automatic_backup(*connection_, backups(), now);
  ASSERT_FALSE(copy);
  EXPECT_FALSE(copy.error().empty());
  EXPECT_TRUE(backups_due(backups(), now));
}

} // namespace
} // namespace tessalytack::transfer
