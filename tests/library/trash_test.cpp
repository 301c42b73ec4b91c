/*
 * Puts bookmarks through soft deletion, restore, permanent purge and the timed purge, then checks
 * rows, tombstones, folders and wake-ups. Trashing stamps deleted_at and can be reversed; a purge
 * removes the row, leaves a tombstone, deletes the bookmark's offline folder and nudges the
 * picture cache. The timed purge carries its state from look to look in two app_settings rows, the
 * time of the last look and the wait still to run, so the order of looks decides the result. Tests
 * pass the clock's time in, which lets them cover days without sleeping.
 */
#include "library/bookmarks/trash.hpp"
#include "library/bookmarks/trash_clock.hpp"
#include "library/undo/journaled.hpp"

#include "library/edits_fixture.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fstream>

namespace tessalytack::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Trash : public testing::EditsLibrary {
public:
  std::int64_t trashed(const std::string& at = "2024-02-01T00:00:00.000Z") {
    return add(fresh_url(), "T", "deleted_at='" + at + "'");
  }
};

TEST_F(Trash, TrashAndRestoreMoveOnlyRowsInTheOtherState) {
  const std::int64_t id = add(fresh_url());
  const auto first = MUST(journaled_trash(journal(), db(), id));
  const records::Bookmark& bookmark = first.bookmarks.front();
  ASSERT_TRUE(bookmark.deleted_at);
  EXPECT_EQ(bookmark.deleted_at, bookmark.updated_at);
  EXPECT_EQ(bookmark.revision, 2);
  EXPECT_TRUE(first.command);
  // A second trash succeeds but writes nothing: the revision stays 2, and the missing command
  // means there is nothing to undo.
  const auto again = MUST(journaled_trash(journal(), db(), id));
  EXPECT_EQ(again.bookmarks.front().revision, 2);
  EXPECT_EQ(again.command, std::nullopt);

  // Restoring clears the trash mark but keeps the triage time. That write makes revision 3; the
  // row-level restore after it finds a live row and leaves it at 3.
  const auto restored = MUST(journaled_restore(journal(), db(), id));
  EXPECT_EQ(restored.bookmarks.front().deleted_at, std::nullopt);
  EXPECT_EQ(restored.bookmarks.front().triaged_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(MUST(restore_bookmark_row(db(), id, ToInbox::No)).revision, 3);

  const std::int64_t other = trashed();
  EXPECT_EQ(MUST(restore_bookmark_row(db(), other, ToInbox::Yes)).triaged_at, std::nullopt);

  for (const auto* missing : {"trash", "restore"}) {
    const auto result = std::string_view(missing) == "trash" ? journaled_trash(journal(), db(), 4242)
                                                             : journaled_restore(journal(), db(), 4242);
    ASSERT_FALSE(result) << missing;
    EXPECT_EQ(result.error().kind, db::DbErrorKind::NoRows) << missing;
  }
}

TEST_F(Trash, APurgeThatDeletedSomethingWakesThePictureCacheOnce) {
  pictures::Wakeup& wakeup = effects().picture_cache_wakeup();
  // Takes any permit left from before, so the waits below count only nudges from this test's
  // purges.
  while (wakeup.wait_for(std::chrono::milliseconds(0))) {
  }
  const std::int64_t live = add(fresh_url());
  const std::int64_t none[] = {live, 4242};
  EXPECT_TRUE(MUST(purge_bookmarks(db(), PurgeIds{{none, none + 2}}, effects())).empty());
  EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(0)));

  const std::int64_t gone[] = {trashed(), trashed()};
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeIds{{gone, gone + 2}}, effects())).size(), 2U);
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeOne{trashed()}, effects())).size(), 1U);
  // Nudges that came while nobody waited are one permit.
  EXPECT_TRUE(wakeup.wait_for(std::chrono::milliseconds(0)));
  EXPECT_FALSE(wakeup.wait_for(std::chrono::milliseconds(0)));
  // A waiter is woken by a nudge from another thread.
  std::thread later([&] { MUST(purge_bookmarks(db(), PurgeOne{trashed()}, effects())); });
  // Ten seconds is only the upper bound. If the purge finishes before this wait begins, its permit
  // is kept and the wait returns at once.
  EXPECT_TRUE(wakeup.wait_for(std::chrono::seconds(10)));
  later.join();
}

TEST_F(Trash, PurgeDeletesOnlyTrashedRowsAndLeavesTombstones) {
  const std::int64_t live = add(fresh_url());
  const std::int64_t gone = trashed();
  // A revision other than the starting one shows that the purge reports the row's own revision:
  // the expected result is {gone, 4}.
  run("UPDATE bookmarks SET revision=4");
  const std::string uid = MUST(db::query_value<std::string>(db(), "SELECT uid FROM bookmarks WHERE id=?1", gone));
  // An older tombstone of the same uid is replaced whole.
  MUST(db::execute(db(),
                   "INSERT INTO tombstones (uid, kind, deleted_at, purged_at, merged_into) "
                   "VALUES (?1, 'bookmark', 'x', 'y', 'z')",
                   uid));
  // Both tagged: the delete takes the gone one's links with it.
  run("INSERT INTO tags (uid, name, created_at) VALUES ('t1', 'shared', '2024-01-01T00:00:00.000Z');"
      "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT id, 1 FROM bookmarks;");
  const std::int64_t ids[] = {live, gone, 4242};
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeIds{{ids, ids + 3}}, effects())), (std::vector<PurgedBookmark>{{gone, 4}}));
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
  // The search index keeps the live bookmark, tag and all, and nothing of the gone one.
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks_search_docsize"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM tags_search"), 1);
  EXPECT_EQ(count("SELECT bt.bookmark_id FROM tags_search g JOIN bookmark_tags bt ON bt.tag_id = g.rowid "
                  "WHERE tags_search MATCH 'shared'"),
            live);
  // The new tombstone takes deleted_at from the bookmark and has no merged_into, so none of the
  // older 'x', 'y' and 'z' is left.
  EXPECT_EQ(count("SELECT count(*) FROM tombstones WHERE kind='bookmark' AND deleted_at='2024-02-01T00:00:00.000Z' "
                  "AND purged_at > deleted_at AND merged_into IS NULL"),
            1);

  // Deleting one bookmark by id is stricter than purging a list: a live row is refused with
  // NotInTrash and an unknown id is an error too, where the purge skipped both.
  const auto refused = delete_forever(db(), live, effects());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TrashErrorKind::NotInTrash);
  EXPECT_FALSE(delete_forever(db(), 4242, effects()));
  const std::int64_t one = trashed();
  EXPECT_EQ(MUST(delete_forever(db(), one, effects())).id, one);

  trashed();
  trashed();
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeAll{}, effects())).size(), 2u);
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeAll{}, effects())).size(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM bookmarks"), 1);
}

TEST_F(Trash, PurgeRemovesOfflineFoldersWithoutFollowingLinks) {
  const std::int64_t id = trashed();
  const std::int64_t live = add(fresh_url());
  const fs::path offline = folder() / "offline";
  const fs::path outside = folder() / "outside";
  fs::create_directories(offline / std::to_string(id) / "assets");
  fs::create_directories(offline / std::to_string(live));
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "keep";
  std::ofstream(offline / std::to_string(id) / "assets" / "page.html") << "page";
  // Links to a folder and to a file, placed inside the tree to be deleted: following either could
  // destroy keep.txt.
  fs::create_directory_symlink(outside, offline / std::to_string(id) / "assets" / "link");
  fs::create_symlink(outside / "keep.txt", offline / std::to_string(id) / "file-link");

  // A folder replaced by a link is unlinked; what it points at stays.
  const std::int64_t linked = trashed();
  fs::create_directory_symlink(outside, offline / std::to_string(linked));

  ASSERT_EQ(MUST(purge_bookmarks(db(), PurgeAll{}, effects())).size(), 2u);
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(offline / std::to_string(id))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(offline / std::to_string(linked))));
  EXPECT_TRUE(fs::exists(offline / std::to_string(live)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  // A missing folder, and a library without the offline folder, are no error.
  fs::remove_all(offline);
  trashed();
  EXPECT_EQ(MUST(purge_bookmarks(db(), PurgeAll{}, effects())).size(), 1u);
}

class TrashClock : public Trash {
public:
  values::UtcTime start = *parse_timestamp("2024-06-01T12:00:00.000Z");

  std::vector<PurgedBookmark> look(values::UtcTime at) { return MUST(trash_clock(db(), at, effects())); }
  std::string setting(std::string_view key) {
    return MUST(db::query_value<std::string>(db(), "SELECT value FROM app_settings WHERE key=?1", key));
  }
  void set(std::string_view key, std::string_view value) {
    MUST(db::execute(db(), "INSERT OR REPLACE INTO app_settings (key, value) VALUES (?1, ?2)", key, value));
  }
  // Trash that is old enough at the clock's every look here.
  std::int64_t old_trash() { return trashed("2024-01-01T00:00:00.000Z"); }
};

TEST_F(TrashClock, CountsADayOfLooksBeforePurging) {
  old_trash();
  // With no settings stored, the first look only starts the count: it saves its time and a full
  // day, 24 × 3,600,000 = 86,400,000 ms, and purges nothing although the row is old enough.
  EXPECT_TRUE(look(start).empty());
  EXPECT_EQ(setting(kTrashClockWaitMs), "86400000");
  EXPECT_EQ(setting(kTrashClockLooked), "2024-06-01T12:00:00.000Z");
  values::UtcTime at = start;
  // Each look takes the time since the last one off the wait: 82,800,000 ms are left after hour 1
  // and 3,600,000 after hour 23.
  for (int hour = 1; hour < 24; ++hour) {
    at += 1h;
    ASSERT_TRUE(look(at).empty()) << hour;
    EXPECT_EQ(setting(kTrashClockWaitMs), std::to_string(86'400'000 - hour * 3'600'000)) << hour;
  }
  EXPECT_EQ(look(at + 1h).size(), 1u);
  EXPECT_EQ(setting(kTrashClockWaitMs), "0");
  // The wait stays run out: the next look purges what has become old enough since.
  old_trash();
  EXPECT_EQ(look(at + 2h).size(), 1u);
}

TEST_F(TrashClock, GapOfMoreThanTwoDaysStartsTheDayAgain) {
  old_trash();
  // A gap of exactly two days, 2 × 86,400,000 ms, still counts; one millisecond more does not.
  // With 1000 ms left to wait, the counted gap runs the wait out and purges, while the longer one
  // sets it back to a full day.
  const struct {
    std::chrono::milliseconds gap;
    bool counted;
  } cases[] = {{172'800'000ms, true}, {172'800'001ms, false}};
  for (const auto& c : cases) {
    set(kTrashClockLooked, "2024-06-01T12:00:00.000Z");
    set(kTrashClockWaitMs, "1000");
    EXPECT_TRUE(look(start + c.gap).empty() != c.counted) << c.gap.count();
    EXPECT_EQ(setting(kTrashClockWaitMs), c.counted ? "0" : "86400000") << c.gap.count();
    old_trash();
  }
}

TEST_F(TrashClock, ClockSetBackCountsNoTime) {
  old_trash();
  set(kTrashClockLooked, "2024-06-01T12:00:00.000Z");
  set(kTrashClockWaitMs, "5000");
  // A look before the stored one leaves the wait at 5000 but still moves the stored time back to
  // 11:00, so later looks count from the new clock time.
  EXPECT_TRUE(look(start - 1h).empty());
  EXPECT_EQ(setting(kTrashClockWaitMs), "5000");
  EXPECT_EQ(setting(kTrashClockLooked), "2024-06-01T11:00:00.000Z");
}

TEST_F(TrashClock, DamagedSettingsAreAFirstLook) {
  // The first three have an unusable time beside a wait of 0 that would otherwise purge at once:
  // no timestamp, no milliseconds, a day that does not exist. The others have a usable time and a
  // wait that is missing, no number, negative, too large for 64 bits, or one millisecond over a
  // day.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"yesterday", "0"},
      {"2024-06-01T12:00:00Z", "0"},
      {"2024-02-30T12:00:00.000Z", "0"},
      {"2024-06-01T11:00:00.000Z", std::nullopt},
      {"2024-06-01T11:00:00.000Z", "soon"},
      {"2024-06-01T11:00:00.000Z", "-5"},
      {"2024-06-01T11:00:00.000Z", "99999999999999999999"},
      {"2024-06-01T11:00:00.000Z", "86400001"},
  };
  old_trash();
  for (const auto& [looked, wait] : cases) {
    // Clears both settings so the case without a wait does not inherit one from the case before.
    run("DELETE FROM app_settings WHERE key LIKE 'trash_clock%'");
    set(kTrashClockLooked, looked);
    if (wait)
      set(kTrashClockWaitMs, *wait);
    EXPECT_TRUE(look(start).empty()) << looked << " " << wait.value_or("(none)");
    EXPECT_EQ(setting(kTrashClockWaitMs), "86400000");
  }
  // Sound settings that have run out do purge, a plus sign included.
  set(kTrashClockLooked, "2024-06-01T11:00:00.000Z");
  set(kTrashClockWaitMs, "+0");
  EXPECT_EQ(look(start).size(), 1u);
}

TEST_F(TrashClock, PurgesFromThirtyDaysOnToTheMillisecond) {
  set(kTrashClockLooked, "2024-06-01T12:00:00.000Z");
  set(kTrashClockWaitMs, "0");
  // Thirty days before noon on June 1 is noon on May 2. A row deleted exactly then goes; one
  // deleted a millisecond later stays.
  const std::int64_t at_cutoff = trashed("2024-05-02T12:00:00.000Z");
  const std::int64_t younger = trashed("2024-05-02T12:00:00.001Z");
  const auto purged = look(start);
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged.front().id, at_cutoff);
  EXPECT_EQ(get(younger).id, younger);
}

} // namespace
} // namespace tessalytack::library
