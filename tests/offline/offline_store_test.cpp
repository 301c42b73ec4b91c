// The offline-copy store on a real library file with real copy folders beside it.
#include "offline/offline_store.hpp"

#include "db/sql_function.hpp"
#include "offline/offline_sweep.hpp"

#include "offline/offline_fixture.hpp"

#include <gmock/gmock.h>

namespace tessalytack::offline {
namespace {

using namespace std::chrono_literals;
using library::Seed;

// Reads the kind out of a failure that should be an `OfflineProblem`. For any other alternative
// the expectation has already failed the test, and `Unwritable` is a filler that avoids the
// exception `std::get` would throw.
OfflineProblem::Kind problem_of(const OfflineFailure& failure) {
  EXPECT_TRUE(std::holds_alternative<OfflineProblem>(failure));
  return std::holds_alternative<OfflineProblem>(failure) ? std::get<OfflineProblem>(failure).kind
                                                         : OfflineProblem::Kind::Unwritable;
}

TEST_F(OfflineTest, InstallsACopyAndReplacesItWhole) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  StagedCopy first = staged(id, "<p>first</p>");
  // The fixture sets `bytes` to the length of the page text, here 3 + 5 + 4 = 12, and `images` to
  // 1. The row repeats these figures from the staged copy; they are not measured from the files,
  // which hold more.
  auto installed = install_offline_copy(connection_, root(), id, article("https://example.com/a", -4), first);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->bookmark_id, id);
  EXPECT_EQ(installed->url, "https://example.com/a");
  EXPECT_EQ(installed->bytes, 12);
  EXPECT_EQ(installed->images, 1);
  EXPECT_EQ(installed->words, 0) << "a negative count is stored as 0";
  EXPECT_EQ(read_offline_copy_row(connection_, id).value(), installed.value());
  // The staged folder sits in the same root, so a single entry shows that it was moved into place
  // and not copied.
  EXPECT_EQ(root_entries(), std::set<std::string>{std::to_string(id)});
  EXPECT_EQ(entries(folder(id)), (std::set<std::string>{"article.html", "article.json", "images"}));
  // After the install the handle no longer owns a folder, so dropping it cannot remove the
  // installed copy.
  EXPECT_EQ(first.folder(), std::nullopt);

  StagedCopy second = staged(id, "<p>second copy</p>");
  // Count and file are removed together, because the staged copy reports its count independently
  // of what is on disk.
  second.images = 0;
  fs::remove(*second.folder() / "images" / "01.png");
  // The article's address differs from the bookmark's on purpose: the row takes it from the saved
  // article.
  auto replaced = install_offline_copy(connection_, root(), id, article("https://example.com/b", 30), second);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(read_offline_copy_row(connection_, id).value(), replaced.value());
  EXPECT_EQ(replaced->url, "https://example.com/b");
  EXPECT_EQ(replaced->words, 30);
  EXPECT_EQ(root_entries(), std::set<std::string>{std::to_string(id)}) << "no .old- folder is left";
  EXPECT_EQ(tessalytack::testing::read_file(folder(id) / "article.html"), "<p>second copy</p>");
  // The picture of the first copy must not survive: the folder is replaced as a whole and not
  // merged.
  EXPECT_TRUE(entries(folder(id) / "images").empty());

  // A staged copy can be installed once. Using it again is reported as a problem and does not
  // touch the installed copy.
  auto again = install_offline_copy(connection_, root(), id, article(), second);
  ASSERT_FALSE(again);
  EXPECT_EQ(problem_of(again.error()), OfflineProblem::Kind::InstalledAlready);
}

TEST_F(OfflineTest, AFailedInstallLeavesThePreviousCopyAsItWas) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  StagedCopy first = staged(id, "<p>kept</p>");
  ASSERT_TRUE(install_offline_copy(connection_, root(), id, article(), first));
  const auto before = read_offline_copy_row(connection_, id).value();

  // The row cannot be written.
  sql("CREATE TEMP TRIGGER refuse_copies BEFORE UPDATE ON offline_copies BEGIN SELECT RAISE(ABORT, 'no copies'); END");
  StagedCopy refused = staged(id, "<p>new</p>");
  // The bookmark already has a row, so the write is an update and fires the trigger, which aborts
  // it. The previous folder must then be back in its place.
  auto written = install_offline_copy(connection_, root(), id, article(), refused);
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::holds_alternative<db::DbError>(written.error()));
  // Removed before the next case, which has to fail at moving the folder and not at the row.
  sql("DROP TRIGGER refuse_copies");
  EXPECT_EQ(read_offline_copy_row(connection_, id).value(), before);
  // `refused` is still alive here, so the failed install itself must have cleared away the staged
  // folder as well as the one set aside.
  EXPECT_EQ(root_entries(), std::set<std::string>{std::to_string(id)});
  EXPECT_EQ(tessalytack::testing::read_file(folder(id) / "article.html"), "<p>kept</p>");

  // The new copy cannot be moved in: its folder went away meanwhile.
  StagedCopy vanished = staged(id, "<p>new</p>");
  fs::remove_all(*vanished.folder());
  auto moved = install_offline_copy(connection_, root(), id, article(), vanished);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(std::holds_alternative<IoError>(moved.error()));
  EXPECT_EQ(root_entries(), std::set<std::string>{std::to_string(id)});
  EXPECT_EQ(tessalytack::testing::read_file(folder(id) / "article.html"), "<p>kept</p>");

  // The bookmark is gone: nothing changes, and the staged folder goes when dropped.
  {
    // Staging does not look for the bookmark, so a copy can be prepared for an id that has none;
    // the install is what refuses it. The block ends the life of `orphan`, and the check after it
    // relies on the staged folder being gone by then.
    StagedCopy orphan = staged(id + 100, "<p>x</p>");
    auto gone = install_offline_copy(connection_, root(), id + 100, article(), orphan);
    ASSERT_FALSE(gone);
    EXPECT_EQ(problem_of(gone.error()), OfflineProblem::Kind::BookmarkGone);
  }
  EXPECT_EQ(root_entries(), std::set<std::string>{std::to_string(id)});
}

TEST_F(OfflineTest, AFolderThatRefusesChangesFailsTheInstallWithoutLoss) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  StagedCopy first = staged(id, "<p>kept</p>");
  ASSERT_TRUE(install_offline_copy(connection_, root(), id, article(), first));
  // Staged before the root is locked, because staging creates a folder in that same root.
  StagedCopy second = staged(id, "<p>new</p>");
  if (!set_unchangeable(root(), true))
    GTEST_SKIP() << "this system lets no folder refuse changes";
  auto installed = install_offline_copy(connection_, root(), id, article(), second);
  // Unlocked before the result is checked. A failing assertion leaves the test at once, and a root
  // still locked could not be cleaned up.
  ASSERT_TRUE(set_unchangeable(root(), false));
  ASSERT_FALSE(installed);
  EXPECT_TRUE(std::holds_alternative<IoError>(installed.error()));
  EXPECT_EQ(tessalytack::testing::read_file(folder(id) / "article.html"), "<p>kept</p>");
}

TEST_F(OfflineTest, APreviousCopyThatCannotBePutBackIsKeptForRecovery) {
  const std::int64_t id = add(Seed("https://example.com/a"));
  StagedCopy first = staged(id, "<p>previous</p>");
  ASSERT_TRUE(install_offline_copy(connection_, root(), id, article(), first));
  // Tries locking and unlocking once in advance, so that a system without support skips the test
  // here and does not fail halfway through.
  if (!set_unchangeable(root(), true) || !set_unchangeable(root(), false))
    GTEST_SKIP() << "this system lets no folder refuse changes";
  // The row write fails, and by then the root refuses the put-back too.
  const fs::path offline = root();
  // Makes the lock callable from SQL, which is how the test reaches the moment inside the install
  // between setting the old folder aside and putting it back. The path is captured by value, since
  // the function stays registered on the connection after this local is gone.
  ASSERT_TRUE(db::create_function(connection_, "lock_offline_root", 0, db::FunctionFlags::None,
                                  [offline](db::FunctionCall& call) {
                                    (void)set_unchangeable(offline, true);
                                    call.result_null();
                                  }));
  // The order inside the trigger matters: the root is locked first, then the update is aborted.
  // The other way round, the abort would end the trigger before the lock.
  sql("CREATE TEMP TRIGGER refuse_copies BEFORE UPDATE ON offline_copies BEGIN SELECT lock_offline_root(); "
      "SELECT RAISE(ABORT, 'no copies'); END");
  StagedCopy second = staged(id, "<p>new</p>");
  ::testing::internal::CaptureStderr();
  auto installed = install_offline_copy(connection_, root(), id, article(), second);
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Has to come before the assertions, for the folder is still locked by the trigger and cleaning
  // up needs it writable.
  ASSERT_TRUE(set_unchangeable(root(), false));
  ASSERT_FALSE(installed);
  // The caller gets the database error that started the trouble. The failed put-back is told on
  // the error stream instead.
  EXPECT_TRUE(std::holds_alternative<db::DbError>(installed.error()));

  std::string old;
  // The folder is found by its prefix, so the test does not fix the rest of the name.
  for (const std::string& name : root_entries())
    if (name.starts_with(".old-"))
      old = name;
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(tessalytack::testing::read_file(root() / old / "article.html"), "<p>previous</p>");
  // The message has to name both places: where the copy belongs and where it is now, so that a
  // person can restore it.
  EXPECT_THAT(said,
              ::testing::StartsWith("The previous offline copy was not put back at " + folder(id).string() + ": "));
  EXPECT_THAT(said, ::testing::HasSubstr((root() / old).string()));

  // The one-day sweep leaves it for the person.
  fs::last_write_time(root() / old, fs::file_time_type::clock::now() - 25h);
  // The folder was dated 25 hours back, past the sweep's one day, so it is not its age that spares
  // it.
  ASSERT_TRUE(sweep_offline_copies(connection_, std::chrono::system_clock::now()));
  EXPECT_TRUE(fs::exists(root() / old / "article.html"));
}

TEST_F(OfflineTest, DeletesCountsAndTotals) {
  const std::int64_t live = add(Seed("https://example.com/live"));
  const std::int64_t trashed = add(Seed("https://example.com/trashed").trashed("2025-02-01T00:00:00.000Z"));
  const std::int64_t bare = add(Seed("https://example.com/bare"));
  StagedCopy a = staged(live, "<p>12345678</p>");
  StagedCopy b = staged(trashed, "<p>1</p>");
  ASSERT_TRUE(install_offline_copy(connection_, root(), live, article(), a));
  ASSERT_TRUE(install_offline_copy(connection_, root(), trashed, article(), b));
  // The texts are 3 + 8 + 4 = 15 and 3 + 1 + 4 = 8 bytes long. The copy of a bookmark in the trash
  // counts like the other.
  EXPECT_EQ(offline_totals(connection_).value(), (records::OfflineStats{.count = 2, .bytes = 15 + 8}));

  // No row, but a stray folder of that id: it goes all the same.
  fs::create_directories(folder(bare) / "images");
  // The result tells whether there was a row, not whether anything was removed: it is false here
  // although the stray folder goes.
  EXPECT_EQ(delete_offline_copy(connection_, root(), bare), false);
  EXPECT_FALSE(fs::exists(folder(bare)));
  EXPECT_EQ(delete_offline_copy(connection_, root(), trashed), true);
  EXPECT_FALSE(fs::exists(folder(trashed)));

  // Everything that is a folder goes, temporary ones and links too (not what they point to).
  StagedCopy c = staged(live + 50, "<p>in progress</p>");
  fs::create_directories(root() / "notes");
  tessalytack::testing::write_file(root() / "readme.txt", "stays");
  tessalytack::testing::TempDir elsewhere;
  fs::create_directories(elsewhere / "kept");
  fs::create_directory_symlink(elsewhere / "kept", root() / "77");
  // The return value counts rows. The one for `trashed` was deleted above, so 1 remains, although
  // the copy's folder, the staged one, "notes" and the link "77" all go.
  EXPECT_EQ(delete_all_offline_copies(connection_, root()), 1);
  EXPECT_EQ(root_entries(), std::set<std::string>{"readme.txt"});
  EXPECT_TRUE(fs::exists(elsewhere / "kept"));
  EXPECT_EQ(offline_totals(connection_).value(), (records::OfflineStats{}));
  // A root that does not exist is nothing to delete and not an error.
  EXPECT_EQ(delete_all_offline_copies(connection_, dir_ / "never-made"), 0);
}

TEST_F(OfflineTest, TheArticleRecordIsWrittenByteForByte) {
  records::OfflineArticle full{.url = "https://example.com/é",
                               .title = "Title \"quoted\"",
                               .author = "Ann",
                               .site = std::nullopt,
                               .published = "2025-03-04",
                               .description = std::nullopt,
                               .language = "en",
                               .html = "<p>never in the record</p>",
                               .words = -3};
  // The layout is fixed: keys in alphabetical order, two spaces of indent, `null` for absent
  // values and no newline at the end. The page text is left out, and the negative word count is
  // written unchanged.
  EXPECT_EQ(offline_article_json(full).value(), "{\n"
                                                "  \"author\": \"Ann\",\n"
                                                "  \"description\": null,\n"
                                                "  \"language\": \"en\",\n"
                                                "  \"published\": \"2025-03-04\",\n"
                                                "  \"site\": null,\n"
                                                "  \"title\": \"Title \\\"quoted\\\"\",\n"
                                                "  \"url\": \"https://example.com/é\",\n"
                                                "  \"words\": -3\n"
                                                "}");
  // 0xff cannot occur in UTF-8, and the record is refused instead of being written with a
  // replacement character.
  full.title = "bad \xff byte";
  ASSERT_FALSE(offline_article_json(full));
}

TEST_F(OfflineTest, TheRootForABookmarkNeedsTheBookmarkAndAFile) {
  const std::int64_t trashed = add(Seed("https://example.com/t").trashed("2025-02-01T00:00:00.000Z"));
  // The root is worked out from the connection and has to be the "offline" folder beside the
  // library file. A bookmark in the trash still counts as existing; the next id was never added.
  EXPECT_EQ(offline_root_for_bookmark(connection_, trashed).value(), root());
  EXPECT_EQ(problem_of(offline_root_for_bookmark(connection_, trashed + 1).error()),
            OfflineProblem::Kind::BookmarkGone);
  // The name is the plain decimal id, with no check of its range: a negative id simply keeps its
  // sign.
  EXPECT_EQ(offline_folder_name(root(), -5), root() / "-5");
}

} // namespace
} // namespace tessalytack::offline
