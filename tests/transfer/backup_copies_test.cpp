// The backups folder as the page sees it: which files are listed and counted and how, the names
// a restore keeps the replaced library under and how many of them stay, and sixty days of
// automatic copies on real files.
#include "transfer/automatic_backup.hpp"
#include "transfer/backup_copies.hpp"

#include "db/rows.hpp"
#include "records/json_form.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

namespace tessalytack::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

// Gives bare file names in a set, so comparisons do not depend on the order in which the file
// system lists the folder. The folder must exist: this directory_iterator throws when it cannot be
// opened.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// A small SQLite file with `live` bookmarks outside the trash and one in it.
void make_copy(const fs::path& file, int live) {
  // ReadWriteCreate makes the file when it is absent, so callers only have to create the folder.
  db::Connection connection = MUST(db::Connection::open(file, db::OpenMode::ReadWriteCreate));
  // The one row with a deleted_at is in the trash and must not be counted: make_copy(file, 3)
  // leaves four rows, and the listing has to say 3.
  MUST(connection.execute_batch("CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, deleted_at TEXT);"
                                "INSERT INTO bookmarks (deleted_at) VALUES ('2026-01-01T00:00:00.000Z');"));
  for (int i = 0; i < live; ++i)
    MUST(connection.execute_batch("INSERT INTO bookmarks (deleted_at) VALUES (NULL);"));
}

// Goes through from_sys because the file clock may count from another epoch than the system clock.
void set_modified(const fs::path& file, sys_seconds time) {
  fs::last_write_time(file, fs::file_time_type::clock::from_sys(time));
}

TEST(ListBackupFiles, ListsCopiesByKindNewestFirstAndCountsThem) {
  testing::TempDir dir;
  const fs::path backups = dir / "backups";
  fs::create_directories(backups);
  // Differs from every date in the file names below, so the expected created_at shows whether it
  // came from the name or from the file.
  const sys_seconds modified = sys_days(2026y / December / 1) + hours(9);
  make_copy(backups / "tessalytack.auto-20261214-080000.db", 3);
  make_copy(backups / "tessalytack.auto-20301231-000000.db", 1); // dated in the future
  make_copy(backups / "tessalytack.before-restore-20261213-070000123Z.db", 2);
  testing::write_file(backups / "tessalytack.before-v15.db", "not a database");
  testing::write_file(backups / "tessalytack.auto-garbage.db", "x");
  testing::write_file(backups / "tessalytack.old-20261201-090000.db", "");
  // These four are dated by their modification time. For before-v15 and auto-garbage the name
  // gives no date. The before-restore and old names do hold one, yet the listing still shows
  // 2026-12-01 09:00 for them and not, say, 2026-12-13 07:00.
  for (const char* name : {"tessalytack.auto-garbage.db", "tessalytack.before-v15.db",
                           "tessalytack.before-restore-20261213-070000123Z.db", "tessalytack.old-20261201-090000.db"})
    set_modified(backups / name, modified);
  // Never listed: not ending in .db, another prefix, a folder entry of another kind.
  testing::write_file(backups / "tessalytack.auto-20261215-080000.db.partial", "x");
  testing::write_file(backups / "tessalytack.db.partial", "x");
  testing::write_file(backups / "notes.txt", "x");
  // Listed only by a name that is UTF-8, counted all the same.
  testing::write_file(backups / "tessalytack.\xff.db", "xy");

  std::vector<std::string> listed;
  for (const records::BackupEntry& entry : list_backup_files(backups))
    listed.push_back(records::to_json_text(entry));
  // Each real copy takes 8192 bytes: two SQLite pages of the default 4096, one for the schema and
  // one for the few rows of the table. Files that are not a database with a bookmarks table are
  // listed too, with null as their count.
  EXPECT_THAT(listed, ElementsAre(R"({"file_name":"tessalytack.auto-20301231-000000.db","kind":"automatic",)"
                                  R"("created_at":"2030-12-31T00:00:00.000Z","bytes":8192,"bookmarks":1})",
                                  R"({"file_name":"tessalytack.auto-20261214-080000.db","kind":"automatic",)"
                                  R"("created_at":"2026-12-14T08:00:00.000Z","bytes":8192,"bookmarks":3})",
                                  // Equal modification times keep the folder's order, so compare them apart.
                                  ::testing::_, ::testing::_, ::testing::_, ::testing::_));
  // The first two entries have times of their own and so a fixed place. The four that share one
  // modification time are compared as a set.
  const std::set<std::string> same_time(listed.begin() + 2, listed.end());
  EXPECT_EQ(same_time,
            (std::set<std::string>{
                R"({"file_name":"tessalytack.before-restore-20261213-070000123Z.db","kind":"before_restore",)"
                R"("created_at":"2026-12-01T09:00:00.000Z","bytes":8192,"bookmarks":2})",
                R"({"file_name":"tessalytack.before-v15.db","kind":"before_update",)"
                R"("created_at":"2026-12-01T09:00:00.000Z","bytes":14,"bookmarks":null})",
                R"({"file_name":"tessalytack.auto-garbage.db","kind":"automatic",)"
                R"("created_at":"2026-12-01T09:00:00.000Z","bytes":1,"bookmarks":null})",
                R"({"file_name":"tessalytack.old-20261201-090000.db","kind":"other",)"
                R"("created_at":"2026-12-01T09:00:00.000Z","bytes":0,"bookmarks":null})",
            }));

  const records::DataSummary summary = data_summary(dir / "tessalytack.db", backups);
  // Seven copies are the six listed and the one whose name is not UTF-8. The bytes are 3 * 8192 +
  // 14 + 1 + 0 + 2 = 24593, where 14 is the length of "not a database" and 2 that of "xy". The
  // .partial files and notes.txt add nothing. The newest date is taken as it stands, even one in
  // the future. Doubled braces are fmt's way to write a single one.
  EXPECT_EQ(records::to_json_text(summary),
            fmt::format(R"({{"library_folder":"{}","backups_folder":"{}","copies":7,"bytes":{},)"
                        R"("last_copy":"2030-12-31T00:00:00.000Z"}})",
                        dir.path().string(), backups.string(), 3 * 8192 + 14 + 1 + 0 + 2));
}

// A number after the time tells apart copies made in the same second. It does not change their
// date, so both manual copies carry 09:00:00 and may come in either order.
TEST(ListBackupFiles, CopiesMadeByHandListEachByTheTimeInItsName) {
  testing::TempDir dir;
  const fs::path backups = dir / "backups";
  fs::create_directories(backups);
  make_copy(backups / "tessalytack.auto-20261214-080000.db", 1);
  make_copy(backups / "tessalytack.manual-20261214-090000.db", 2);
  make_copy(backups / "tessalytack.manual-20261214-090000-2.db", 3);
  // The name's time, not the file's, dates a copy made by hand.
  set_modified(backups / "tessalytack.manual-20261214-090000-2.db", sys_days(2020y / January / 1));

  std::vector<std::string> listed;
  for (const records::BackupEntry& entry : list_backup_files(backups))
    listed.push_back(records::to_json_text(entry));
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(
                          R"({"file_name":"tessalytack.manual-20261214-090000.db","kind":"manual",)"
                          R"("created_at":"2026-12-14T09:00:00.000Z","bytes":8192,"bookmarks":2})",
                          R"({"file_name":"tessalytack.manual-20261214-090000-2.db","kind":"manual",)"
                          R"("created_at":"2026-12-14T09:00:00.000Z","bytes":8192,"bookmarks":3})",
                          R"({"file_name":"tessalytack.auto-20261214-080000.db","kind":"automatic",)"
                          R"("created_at":"2026-12-14T08:00:00.000Z","bytes":8192,"bookmarks":1})"));
  // The matcher above ignores order, so this checks the part that is fixed: the automatic copy is
  // an hour older by its name and comes last. Had the 2020 modification time counted, the second
  // manual copy would be there instead.
  EXPECT_THAT(listed.back(), ::testing::HasSubstr("auto-20261214-080000"));
  const records::DataSummary summary = data_summary(dir / "tessalytack.db", backups);
  EXPECT_EQ(summary.copies, 3u);
  EXPECT_EQ(summary.last_copy, "2026-12-14T09:00:00.000Z");
}

TEST(ListBackupFiles, AFolderThatCannotBeReadListsNothing) {
  testing::TempDir dir;
  // The first folder does not exist and the second is a plain file. Both must give empty answers
  // and not an exception.
  for (const fs::path& folder : {dir / "absent", dir / "a-file"}) {
    if (folder.filename() == "a-file")
      testing::write_file(folder, "x");
    EXPECT_TRUE(list_backup_files(folder).empty());
    // The library is given as a bare file name, which has no parent folder, hence the empty
    // library_folder below.
    const records::DataSummary summary = data_summary("tessalytack.db", folder);
    EXPECT_EQ(summary.library_folder, "");
    EXPECT_EQ(summary.copies, 0u);
    EXPECT_EQ(summary.bytes, 0u);
    EXPECT_EQ(summary.last_copy, std::nullopt);
    // A folder that cannot be read counts as one without copies, so a backup is due.
    EXPECT_TRUE(backups_due(folder, system_clock::now()));
  }
}

TEST(BackupFilePath, TakesOnlyABareNameOfAnExistingCopy) {
  testing::TempDir dir;
  const fs::path backups = dir / "backups";
  // A folder whose name has the shape of a copy, to show that the name alone is not enough. The
  // call creates the backups folder on the way.
  fs::create_directories(backups / "tessalytack.folder.db");
  testing::write_file(backups / "tessalytack.auto-20261214-080000.db", "x");
  testing::write_file(backups / "tessalytack.db.txt", "x");
  testing::write_file(backups / "tessalytack.auto-x.db.partial", "x");
  // The library itself lies one level above the backups, so "../tessalytack.db" leads to a real
  // file and is refused for its path, not because nothing is there.
  testing::write_file(dir / "tessalytack.db", "x");
  EXPECT_EQ(backup_file_path(backups, "tessalytack.auto-20261214-080000.db"),
            backups / "tessalytack.auto-20261214-080000.db");
  // The names fail for different reasons: a path and not a bare name, an ending other than .db, a
  // well-formed name without a file (20261215), a folder, a NUL inside, and nothing at all. The
  // length 16 is needed because a string built from the plain literal would end at the NUL: 12
  // characters before it, the NUL, and 3 for ".db".
  const std::vector<std::string> refused = {
      "../tessalytack.db",     "sub/tessalytack.auto-20261214-080000.db", "/tessalytack.auto-20261214-080000.db",
      "tessalytack.db.txt",    "tessalytack.auto-x.db.partial",           "tessalytack.auto-20261215-080000.db",
      "tessalytack.folder.db", std::string("tessalytack.\0.db", 16),      ""};
  for (const std::string& name : refused)
    EXPECT_EQ(backup_file_path(backups, name), std::nullopt) << name;
}

TEST(BeforeRestoreCopies, NamesAreNewAndOnlyTheTwoNewestStay) {
  testing::TempDir dir;
  const fs::path backups = dir / "backups";
  fs::create_directories(backups);
  const fs::path first = backup_copy_name(backups);
  testing::write_file(first, "x");
  // Asked for once the first file exists, perhaps within the same millisecond, and must still be a
  // different name: a second restore may not overwrite what the first one kept.
  const fs::path second = backup_copy_name(backups);
  EXPECT_NE(first, second);
  const std::string name = first.filename().string();
  EXPECT_TRUE(name.starts_with("tessalytack.before-restore-") && name.ends_with("Z.db")) << name;
  // Pins the digits: eight for the date, six for the time and three for the milliseconds.
  EXPECT_EQ(name.size(), std::string("tessalytack.before-restore-20261215-083000123Z.db").size());
  // Has to stop the test on failure, as the next check reads the value inside the optional.
  ASSERT_TRUE(before_restore_time(name));
  EXPECT_LT(system_clock::now() - *before_restore_time(name), minutes(1));

  // The first case drops the oldest copy together with its -wal file. In the second, a name
  // without a readable time gives way to the two newest dated ones, which are a single millisecond
  // apart (08:00:00.999 and 08:00:01.000), and the old automatic copy is left alone. In the third
  // there are only two copies, so even the one without a time stays.
  const struct {
    std::vector<std::string> present;
    std::set<std::string> left;
  } cases[] = {
      {{"tessalytack.before-restore-20261210-080000000Z.db", "tessalytack.before-restore-20261211-080000000Z.db",
        "tessalytack.before-restore-20261210-080000000Z.db-wal", "tessalytack.before-restore-20261212-080000000Z.db"},
       {"tessalytack.before-restore-20261211-080000000Z.db", "tessalytack.before-restore-20261212-080000000Z.db"}},
      {{"tessalytack.before-restore-x.db", "tessalytack.before-restore-20261210-080000000Z.db",
        "tessalytack.before-restore-20261211-080000999Z.db", "tessalytack.before-restore-20261211-080001000Z.db",
        "tessalytack.auto-20200101-000000.db"},
       {"tessalytack.before-restore-20261211-080000999Z.db", "tessalytack.before-restore-20261211-080001000Z.db",
        "tessalytack.auto-20200101-000000.db"}},
      {{"tessalytack.before-restore-20261210-080000000Z.db", "tessalytack.before-restore-x.db"},
       {"tessalytack.before-restore-20261210-080000000Z.db", "tessalytack.before-restore-x.db"}},
  };
  for (const auto& c : cases) {
    // A folder for each case, so that files left by one do not count towards the two kept in the
    // next.
    testing::TempDir folder;
    for (const std::string& present : c.present)
      testing::write_file(folder / present, "x");
    prune_old_copies(folder.path());
    EXPECT_EQ(names_in(folder.path()), c.left);
  }
  prune_old_copies(dir / "absent"); // nothing to read, nothing happens
}

TEST(BeforeRestoreTime, ReadsTheMillisecondNameAndAnOlderLocalOne) {
  testing::ScopedEnv env;
  // The zone is spelled as a POSIX rule, UTC minus five hours without summer time, so no time zone
  // data has to be installed. The C library takes up the change with tzset().
  env.set("TZ", "EST5");
  ::tzset();
  // The trailing Z marks UTC, so the zone set above must not shift this time.
  EXPECT_EQ(before_restore_time("tessalytack.before-restore-20261215-083000123Z.db"),
            sys_days(2026y / December / 15) + hours(8) + minutes(30) + milliseconds(123));
  // Without milliseconds the name is the computer's wall clock, five hours behind UTC here.
  EXPECT_EQ(before_restore_time("tessalytack.before-restore-20261215-083000.db"),
            sys_days(2026y / December / 15) + hours(13) + minutes(30));
  // One each of: no time at all, a month 13, the prefix of another kind of copy, and a missing .db
  // ending.
  for (const char* name : {"tessalytack.before-restore-x.db", "tessalytack.before-restore-20261315-083000123Z.db",
                           "tessalytack.auto-20261215-083000.db", "tessalytack.before-restore-20261215-083000123Z"})
    EXPECT_EQ(before_restore_time(name), std::nullopt) << name;
  // Puts the zone back for the tests that run later in this process. tzset() has to follow, or the
  // C library would go on using EST5.
  env.unset("TZ");
  ::tzset();
}

TEST(AutomaticCopies, SixtyDaysLeaveSevenDailyAndFourWeeklyCopies) {
  testing::TempDir dir;
  db::Connection library = MUST(db::Connection::open(dir / "tessalytack.db", db::OpenMode::ReadWriteCreate));
  MUST(library.execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
  const fs::path backups = dir / "backups";
  // Sunday 2026-12-13 is the last day; one copy each morning, one day after the other.
  const sys_days last = sys_days(2026y / December / 13);
  // 59 days back with both ends counted makes sixty copies, from 2026-10-15 to 2026-12-13.
  const sys_days first = last - days(59);
  // Each round prunes the folder the round before left behind, so a copy dropped too early is gone
  // for good. The end state shows that daily pruning keeps the weekly copies the rule needs later.
  for (sys_days day = first; day <= last; day += days(1)) {
    const sys_seconds morning = day + hours(7) + minutes(30);
    // In the first round the backups folder does not exist yet. That counts as due, and making the
    // copy has to create the folder. In later rounds the newest copy is exactly 24 hours old,
    // which is the first moment the next one is due.
    ASSERT_TRUE(backups_due(backups, morning));
    const auto copy = make_automatic_backup(library, backups, morning);
    ASSERT_TRUE(copy) << copy.error();
    ASSERT_FALSE(backups_due(backups, morning + hours(23)));
  }
  // Eleven names in all: the daily ones from 12-13 back to 12-07, then 12-06, 11-29, 11-22 and
  // 11-15.
  std::vector<std::string> expected;
  for (int i = 0; i < 7; ++i)
    expected.push_back(automatic_copy_name(last - days(i) + hours(7) + minutes(30)));
  // The Sundays of the four weeks before the week of the oldest daily copy (Monday 2026-12-07).
  for (int week = 1; week <= 4; ++week)
    expected.push_back(automatic_copy_name(last - days(7 * week) + hours(7) + minutes(30)));
  EXPECT_THAT(names_in(backups), UnorderedElementsAreArray(expected));
}

} // namespace
} // namespace tessalytack::transfer
