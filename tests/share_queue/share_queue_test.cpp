// The share queue's drain over a real folder and a real library: what is saved, put aside, left
// waiting or cleaned up, in which order, and what it says. The capture save is stood in for by a
// save that writes the link's row and refuses what the capture save refuses.
#include "share_queue/share_queue.hpp"

#include "db/connection_options.hpp"
#include "db/rows.hpp"
#include "offline/library_effects.hpp"

#include "support/captured_diag.hpp"
#include "support/library_schema.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

namespace tessalytack::share_queue {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file of the test, with the folders above it.
void write_file(const fs::path& path, std::string_view text) {
  // The fixture names the queue folder but does not create it, so the first file written there has
  // to make it. This also covers the "rejected" folder below it.
  fs::create_directories(path.parent_path());
  testing::write_file(path, text);
}

std::string iso(UtcClockTime at) {
  return values::format_timestamp(std::chrono::time_point_cast<std::chrono::nanoseconds>(at));
}

// Builds the text of one share. The title is only spaces, which the drain is expected to treat as
// no title. The arguments go in unescaped, so an id, address or time with a quote or backslash
// would break the JSON.
std::string share(std::string_view id, std::string_view url, std::string_view created_at) {
  return fmt::format(R"({{"request_id": "{}", "url": "{}", "created_at": "{}", "title": "  "}})", id, url, created_at);
}

// Sets both file times back by the given age, cut to whole seconds. The callers stay a minute or
// more away from any limit, so the lost fraction cannot change a result. A failed assertion here
// leaves this helper only, not the test that called it.
void set_age(const fs::path& path, std::chrono::seconds age) {
  const auto at = std::chrono::system_clock::now() - age;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  const struct timespec times[2] = {{.tv_sec = seconds, .tv_nsec = 0}, {.tv_sec = seconds, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Gives each test its own folder, library and records of what the drain asked for and announced.
// Tests fill the queue folder, drain it, then compare the files left, the calls made and the lines
// said.
class ShareDrain : public ::testing::Test {
protected:
  ShareDrain() { queue_.folder = dir_ / "queue"; }

  // Writes the link's row; refuses an address that is not http or https, as the capture save
  // does, and fails with a database error for the addresses the test names.
  SaveLink save() {
    // Each request is noted before it is judged, so asked_ also shows links that were refused or
    // failed. The returned function refers to the fixture and must not outlive it.
    return [this](db::Connection& connection, const ShareRequest& request) -> std::expected<Announce, SaveFailure> {
      asked_.push_back(request);
      if (!request.url.starts_with("http://") && !request.url.starts_with("https://"))
        return std::unexpected(SaveFailure{SaveFailure::Kind::refused, "Only web links can be saved"});
      if (failing_.contains(request.url))
        return std::unexpected(SaveFailure{SaveFailure::Kind::other, "database disk image is malformed"});
      // BEGIN IMMEDIATE asks for the write lock at once, so a library locked by another connection
      // is noticed here and not halfway through a write.
      if (auto began = db::execute(connection, "BEGIN IMMEDIATE"); !began) {
        const int code = began.error().primary_code();
        // A busy, full or read-only database says nothing about the link itself. These codes are
        // reported as an unavailable library, which makes the drain stop, while other errors count
        // against the one link.
        const bool unavailable = code == SQLITE_BUSY || code == SQLITE_FULL || code == SQLITE_READONLY;
        return std::unexpected(SaveFailure{
            unavailable ? SaveFailure::Kind::library_unavailable : SaveFailure::Kind::other, began.error().message});
      }
      MUST(db::execute(connection, "COMMIT"));
      (void)testing::insert_link_row(connection, request.url);
      // The announcement is handed back for the drain to run, so announced_ shows which saves the
      // drain went on to announce. The address is copied, since the request may be gone by then.
      return [this, url = request.url] { announced_.push_back(url); };
    };
  }

  // Returns the counts without the closing summary line that run_share_drain says. asked_ and
  // announced_ are not cleared, so a second drain in a test adds to them.
  Drained drain() { return drain_share_queue(queue_, *state_, save(), testing::system_clock()); }

  std::vector<std::string> asked_urls() const {
    std::vector<std::string> urls;
    for (const ShareRequest& each : asked_)
      urls.push_back(each.url);
    return urls;
  }

  // Declared before state_, which opens its database inside this folder. Members are destroyed in
  // reverse order, so the state lets go of its library before the folder goes.
  testing::TempDir dir_;
  Queue queue_;
  std::shared_ptr<library_db::DbState> state_ =
      library_db::db_state_new(testing::open_fresh_library(dir_ / "library.db"),
                               std::make_shared<offline::LibraryEffects>(), testing::test_runtime().make_serial());
  // Addresses whose save fails with a database error that is not the library being unavailable.
  std::set<std::string> failing_;
  std::vector<ShareRequest> asked_;
  std::vector<std::string> announced_;
};

TEST_F(ShareDrain, AMissingFolderDrainsNothingAndSaysNothing) {
  const testing::CapturedDiag diag;
  // Both ways in are tried: neither the run that reports nor the plain drain may complain about a
  // folder that was never made.
  run_share_drain(queue_, *state_, save(), testing::system_clock());
  EXPECT_EQ(drain(), Drained{});
  EXPECT_TRUE(diag.lines().empty());
}

TEST_F(ShareDrain, SavesInTimeThenPathOrderPutsAsideWhatCanNeverBeSavedAndCleansOldTemporaries) {
  // a.json and b.json share this time, so only their paths can put a before b, although b is
  // written first. early.json is an hour older and goes ahead of both.
  const std::string now = iso(std::chrono::system_clock::now() - 1h);
  write_file(queue_.folder / "b.json", share("r-b", "https://b.example/", now));
  write_file(queue_.folder / "a.json", share("r-a", "https://a.example/", now));
  write_file(queue_.folder / "early.json",
             share("r-e", "https://early.example/", iso(std::chrono::system_clock::now() - 2h)));
  write_file(queue_.folder / "word.json", share("r-w", "https://w.example/", "tomorrow"));
  write_file(queue_.folder / "ftp.json", share("r-f", "ftp://files.example/a", now));
  write_file(queue_.folder / "broken.json", "{\"url\": 3}");
  // Only stale.tmp may be deleted. At 59 and 61 minutes the two .tmp files stand on either side of
  // the one-hour limit, and the names in capitals show that endings are matched by case: OLD.TMP
  // is old enough but stays, and LOUD.JSON is not read as a share.
  for (const char* name : {"recent.tmp", "stale.tmp", "OLD.TMP", "LOUD.JSON", "notes.txt"}) {
    write_file(queue_.folder / name, share("x", "https://x.example/", now));
    set_age(queue_.folder / name, std::string_view(name) == "recent.tmp" ? 59min : 61min);
  }
  // A folder is not a share even when its name ends in .json, so it must stay where it is.
  fs::create_directories(queue_.folder / "folder.json");

  const testing::CapturedDiag diag;
  run_share_drain(queue_, *state_, save(), testing::system_clock());
  // word.json and broken.json fail while being read and never reach the save. The ftp link is well
  // formed, so it is asked about, and its path puts it after a and b of the same time.
  EXPECT_EQ(asked_urls(), (std::vector<std::string>{"https://early.example/", "https://a.example/",
                                                    "https://b.example/", "ftp://files.example/a"}));
  EXPECT_EQ(asked_[1], (ShareRequest{.request_id = "r-a", .url = "https://a.example/", .title = std::nullopt}));
  EXPECT_EQ(announced_,
            (std::vector<std::string>{"https://early.example/", "https://a.example/", "https://b.example/"}));
  EXPECT_EQ(testing::names_in(queue_.folder),
            (std::vector<std::string>{"LOUD.JSON", "OLD.TMP", "folder.json", "notes.txt", "recent.tmp", "rejected"}));
  EXPECT_EQ(testing::names_in(queue_.folder / "rejected"),
            (std::vector<std::string>{"broken.json", "ftp.json", "word.json"}));
  const std::vector<std::string> lines = diag.lines();
  ASSERT_FALSE(lines.empty());
  // The summary comes last. Its three rejected links are word, ftp and broken; the deleted
  // temporary file is not counted.
  EXPECT_EQ(lines.back(), "Tessaly Tack: shared links: Drained { saved: 3, rejected: 3, left: 0 }");
  // Compares only the start of a line, because the end of some messages is the parser's own
  // wording.
  const auto said = [&lines](const std::string& start) {
    return std::ranges::any_of(lines, [&start](const std::string& line) { return line.starts_with(start); });
  };
  EXPECT_TRUE(said("Tessaly Tack: the shared link " + (queue_.folder / "word.json").string() +
                   " is put aside: created_at tomorrow: "));
  EXPECT_TRUE(said("Tessaly Tack: the shared link " + (queue_.folder / "broken.json").string() +
                   " is put aside: not a share: "));
  EXPECT_TRUE(said("Tessaly Tack: the shared link " + (queue_.folder / "ftp.json").string() +
                   " is put aside: Only web links can be saved"));

  // What is left is not the queue's: a second drain does nothing.
  EXPECT_EQ(drain(), Drained{});
}

// The two failing links are 29 and 31 days old by created_at, one on each side of the limit. The
// files themselves are new, so it is the time in the share that decides and not the file's.
TEST_F(ShareDrain, OtherSaveFailuresWaitUntilTheLinkIsThirtyDaysOld) {
  const auto now = std::chrono::system_clock::now();
  write_file(queue_.folder / "young.json", share("r-y", "https://young.example/", iso(now - 24h * 29)));
  write_file(queue_.folder / "old.json", share("r-o", "https://old.example/", iso(now - 24h * 31)));
  write_file(queue_.folder / "fine.json", share("r-f", "https://fine.example/", iso(now)));
  failing_ = {"https://young.example/", "https://old.example/"};
  const testing::CapturedDiag diag;
  run_share_drain(queue_, *state_, save(), testing::system_clock());
  // fine.json is gone from both folders: it was saved although an older link failed before it, so
  // such a failure holds up only its own link.
  EXPECT_EQ(testing::names_in(queue_.folder), (std::vector<std::string>{"rejected", "young.json"}));
  EXPECT_EQ(testing::names_in(queue_.folder / "rejected"), std::vector<std::string>{"old.json"});
  const std::vector<std::string> lines = diag.lines();
  EXPECT_NE(std::ranges::find(lines, "Tessaly Tack: the shared link " + (queue_.folder / "young.json").string() +
                                         " waits: database disk image is malformed"),
            lines.end());
  EXPECT_EQ(lines.back(), "Tessaly Tack: shared links: Drained { saved: 1, rejected: 1, left: 1 }");
}

TEST_F(ShareDrain, ALockedLibraryLeavesEveryLinkFromThereOn) {
  const auto now = std::chrono::system_clock::now();
  write_file(queue_.folder / "one.json", share("r-1", "https://one.example/", iso(now - 3h)));
  write_file(queue_.folder / "two.json", share("r-2", "https://two.example/", iso(now - 2h)));
  write_file(queue_.folder / "three.json", share("r-3", "https://three.example/", iso(now - 1h)));
  {
    // Without a wait time the busy error comes back at once. The block ends the use of the
    // connection before the drain needs it.
    auto connection = MUST(state_->conn());
    MUST(db::set_busy_timeout(*connection, 0ms));
  }
  // A second connection takes the write lock and keeps it, standing in for another program that is
  // writing to the library.
  db::Connection other = MUST(db::Connection::open(dir_ / "library.db", db::OpenMode::ReadWrite));
  MUST(db::execute(other, "BEGIN IMMEDIATE"));
  const testing::CapturedDiag diag;
  // Links two and three count as left without being tried, because the same lock would stop them
  // too. One line is said for the whole queue instead of one for each link.
  EXPECT_EQ(drain(), (Drained{.saved = 0, .rejected = 0, .left = 3}));
  ASSERT_EQ(diag.lines().size(), 1U);
  EXPECT_TRUE(diag.lines()[0].starts_with("Tessaly Tack: the shared links wait: ")) << diag.lines()[0];
  EXPECT_EQ(asked_urls(), std::vector<std::string>{"https://one.example/"});
  MUST(db::execute(other, "ROLLBACK"));
  // The waiting files were not changed, so the next drain saves all three once the lock is gone.
  EXPECT_EQ(drain(), (Drained{.saved = 3, .rejected = 0, .left = 0}));
}

TEST_F(ShareDrain, RejectedKeepsTheFiftyNewestAndANameTakenAgainReplacesTheOlder) {
  const fs::path rejected = queue_.folder / "rejected";
  // The ages fall as the number rises: old-00 is 3600 + 50 * 60 = 6600 seconds old and old-49 is
  // 3660, which makes old-00 the first to go.
  for (int i = 0; i < 50; ++i) {
    const fs::path file = rejected / fmt::format("old-{:02}.json", i);
    write_file(file, "{}");
    set_age(file, std::chrono::seconds(3600 + (50 - i) * 60));
  }
  // This older file would be the oldest of all. The new one replaces it under the same name, so
  // the folder holds 51 files, and cutting back to 50 removes old-00 and keeps old-01.
  write_file(rejected / "same.json", "older");
  set_age(rejected / "same.json", 100h);
  write_file(queue_.folder / "same.json", "newer");
  const testing::CapturedDiag diag;
  EXPECT_EQ(put_aside_shared_link(queue_, queue_.folder / "same.json", "because"), 1U);
  EXPECT_EQ(testing::read_file(rejected / "same.json"), "newer");
  EXPECT_EQ(testing::names_in(rejected).size(), 50U);
  EXPECT_FALSE(fs::exists(rejected / "old-00.json"));
  EXPECT_TRUE(fs::exists(rejected / "old-01.json"));
  // The message names the place in the queue where the link was found, not its new place under
  // "rejected".
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"Tessaly Tack: the shared link " +
                                                   (queue_.folder / "same.json").string() + " is put aside: because"});
}

TEST(SharedLink, ReadsItsFieldsAndSaysWhyATextIsNoShare) {
  const auto read = read_shared_link(R"({"request_id": "r", "url": "https://e.example/", "created_at":
      "2026-01-02T03:04:05Z", "title": " Page ", "extra": 1})");
  ASSERT_TRUE(read);
  // Spaces around a real title are kept; only a title with nothing else in it is dropped. The
  // unknown key "extra" does no harm.
  EXPECT_EQ(shared_link_request(read->link).title, " Page ");
  EXPECT_EQ(values::format_timestamp(read->created_at), "2026-01-02T03:04:05.000Z");
  EXPECT_TRUE(read_shared_link("[1").error().starts_with("not a share: "));
  // The missing request_id is reported before the bad time, so the text counts as no share at all.
  EXPECT_TRUE(read_shared_link(R"({"url": "u", "created_at": "x"})").error().starts_with("not a share: "));
  // The fields are complete here, so the message names the time itself: month 13 does not exist.
  EXPECT_TRUE(read_shared_link(R"({"request_id": "r", "url": "u", "created_at": "2026-13-01T00:00:00Z"})")
                  .error()
                  .starts_with("created_at 2026-13-01T00:00:00Z: "));
}

} // namespace
} // namespace tessalytack::share_queue
