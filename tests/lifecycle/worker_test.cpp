// The lifecycle worker on simulated time, over real library files in temp folders.
#include "backup/folder_destinations.hpp"
#include "lifecycle/worker.hpp"

#include "db/rows.hpp"
#include "library_state/library_files.hpp"
#include "library_state/open_library.hpp"
#include "offline/library_effects.hpp"
#include "records/json_form.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"
#include "transfer/automatic_backup.hpp"

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::lifecycle {
namespace {

namespace fs = std::filesystem;
using events::Json;
using namespace std::chrono;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The dates written into the chores' rows below are counted back from this moment, so moving it
// changes their ages.
const WallTime kStart = sys_days(2026y / December / 15) + 10h;

// The clock moves only when the worker sleeps; after `limit` sleeps the program "stops".
class SimulatedTime final : public Clock, public Sleeper {
public:
  // The call that reaches the limit returns false and ends the worker. As the worker sleeps after
  // each pass, a limit of 2 means two passes.
  explicit SimulatedTime(std::size_t limit) : limit_(limit) {}
  WallTime utc_now() const override { return now_; }
  // Both clocks read the same now_, so wall time and steady time move in step.
  SteadyTime steady_now() const override { return SteadyTime(now_.time_since_epoch()); }
  // The time moves before the hook runs, so whatever the hook does happens at the hour of the next
  // pass. The hook also runs after the last sleep, before false is returned.
  bool sleep_for(seconds duration) override {
    sleeps_.push_back(duration);
    now_ += duration;
    if (between_passes)
      between_passes(sleeps_.size());
    return sleeps_.size() < limit_;
  }
  const std::vector<seconds>& sleeps() const { return sleeps_; }

  // Runs after each sleep with the number of sleeps so far.
  std::function<void(std::size_t)> between_passes;

private:
  WallTime now_ = kStart;
  std::size_t limit_;
  std::vector<seconds> sleeps_;
};

// An emitted event with the moment it came: after_sleeps is 0 for the first pass and 22 for the
// pass that follows the 22nd sleep. The defaulted comparison lets a test match name, payload and
// moment in one go.
struct Event {
  std::string name;
  Json payload;
  std::size_t after_sleeps;
  friend bool operator==(const Event&, const Event&) = default;
};

// A sink that keeps what the worker emits. The mutex covers seen_, since one test runs the worker
// on another thread, and seen() hands out a copy so that no reader holds a reference into the
// guarded vector.
class Events final : public events::EventSink {
public:
  // Without a time each event is stamped 0. The pointer is not owned, so the SimulatedTime must
  // live longer than the sink.
  explicit Events(const SimulatedTime* time = nullptr) : time_(time) {}
  void emit(events::EventName event, Json payload) override {
    const std::lock_guard lock(mutex_);
    seen_.push_back(
        Event{std::string(events::event_name(event)), std::move(payload), time_ ? time_->sleeps().size() : 0});
  }
  std::vector<Event> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  const SimulatedTime* time_;
  std::mutex mutex_;
  std::vector<Event> seen_;
};

class WorkerTest : public ::testing::Test {
protected:
  // Only makes the file. Opening is left to each test, so that it can damage the file or lay out
  // backups first.
  void SetUp() override { testing::make_library(file(), 19); }

  fs::path file() const { return dir_ / "tessalytack.db"; }
  fs::path backups() const { return dir_ / "backups"; }
  // The steps go up to 19, the same version the file was made with. The ASSERT leaves only this
  // helper, not the test that called it.
  void open() {
    auto opened = library_state::open_library(library_->paths(), testing::steps_to(19));
    ASSERT_TRUE(opened) << opened.error().detail;
    state_ = library_db::db_state_new(std::move(opened->connection), std::make_shared<offline::LibraryEffects>(),
                                      tessalytack::testing::test_runtime().make_serial());
    // The slot and state_ now hold the same state. The worker is given both, and the last test
    // shows that it ends once the slot holds another one.
    slot_.install(state_);
    library_->set_status(library_state::StatusReady{});
  }
  // Runs the worker on the calling thread until it ends. The same object serves as clock and
  // sleeper, which is what makes simulated hours pass at once.
  void run(SimulatedTime& time, events::EventSink& events, std::optional<std::string> moved_aside = std::nullopt) {
    lifecycle_worker(WorkerContext{*library_, state_, slot_, std::move(moved_aside), events, time, time});
  }
  void sql(std::string_view text) {
    auto conn = state_->conn();
    ASSERT_TRUE(conn);
    auto done = (*conn)->execute_batch(text);
    ASSERT_TRUE(done) << done.error().message;
  }
  void run_chores(bool trash_refused, std::size_t expected_events);
  // directory_iterator throws on a missing folder, so no folder counts as no copies. The order of
  // the names is unspecified, which does not matter while the tests expect one name at most.
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    if (fs::exists(backups()))
      for (const auto& entry : fs::directory_iterator(backups()))
        names.push_back(entry.path().filename().string());
    return names;
  }

  // Must stay the first member: file() reads it while library_ is being initialised, and members
  // are built in the order they are declared.
  testing::TempDir dir_;
  std::shared_ptr<library_state::Library> library_ =
      library_state::Library::make(library_state::LibraryPaths::for_library_file(file()));
  library_db::DbSlot slot_;
  std::shared_ptr<library_db::DbState> state_;
};

TEST_F(WorkerTest, FirstPassOnAnEmptyBackupsFolderWritesTheCopy) {
  open();
  // One sleep allowed, so the copy has to come from the pass before it.
  SimulatedTime time(1);
  Events events;
  run(time, events);
  EXPECT_THAT(backup_names(), ElementsAre(transfer::automatic_copy_name(kStart)));
  EXPECT_THAT(time.sleeps(), ElementsAre(kPassPeriod));
  EXPECT_TRUE(events.seen().empty()); // nothing changed in a fresh library
  auto copy = db::Connection::open(backups() / transfer::automatic_copy_name(kStart), db::OpenMode::ReadOnly);
  ASSERT_TRUE(copy);
  // The copy opens as a database and carries the library's schema version, so it is more than a
  // file with the right name.
  EXPECT_EQ(db::pragma_value<std::int64_t>(*copy, "user_version"), 19);
}

TEST_F(WorkerTest, TheAutomaticCopyReachesEveryFolderDestination) {
  open();
  const auto destinations = backup::BackupFolderState::load(file());
  Events events;
  for (const char* name : {"usb", "nas"}) {
    fs::create_directories(dir_ / "elsewhere" / name);
    // Each folder is registered through the same state object that the copy hook reads later.
    ASSERT_TRUE(destinations->update(events, [&](backup::BackupFolderFile& list) {
      list.destinations.emplace_back(backup::new_folder_entry((dir_ / "elsewhere" / name).string()));
    }));
  }
  SimulatedTime time(1);
  // Calls the worker directly because run() passes no copy hook. The hook is the last field of the
  // context and receives the path of the automatic copy, which it spreads to the registered
  // folders.
  lifecycle_worker(WorkerContext{
      *library_, state_, slot_, std::nullopt, events, time, time, [&](events::EventSink& sink, const fs::path& copy) {
        backup::copy_to_destinations(backup::CopyRun{.state = destinations, .events = &sink, .clock = &time}, copy);
      }});
  const std::string name = transfer::automatic_copy_name(kStart);
  // Each destination must record the copy's name and time, and hold the same bytes as the copy in
  // the backups folder.
  for (const backup::Destination& each : destinations->snapshot().destinations) {
    const auto& folder = std::get<records::FolderEntry>(each);
    EXPECT_THAT(folder.written, ElementsAre(name)) << folder.folder;
    EXPECT_TRUE(folder.last_copy);
    EXPECT_EQ(testing::read_file(fs::path(folder.folder) / name), testing::read_file(backups() / name));
  }
}

TEST_F(WorkerTest, ACopyTwoHoursOldMeansNoCopyAndNoCheckUntilADayHasPassed) {
  fs::create_directories(backups());
  // The file holds plain text and not a database; its age comes from the time in its name. It is
  // dated 08:00, so it is a day old at 08:00 the next day, 22 hourly sleeps after the first pass
  // at 10:00.
  const std::string earlier = transfer::automatic_copy_name(kStart - 2h);
  testing::write_file(backups() / earlier, "an earlier copy");
  open();
  // Two sleeps more than the 22 needed, so a further pass runs after the damage was found and
  // would show a second event.
  SimulatedTime time(24);
  Events events(&time);
  // Damage that only a check can find, after the first pass; the check comes back once the
  // earlier copy is a day old, at the pass 22 hours after the first.
  time.between_passes = [&](std::size_t sleeps) {
    // By now the open and the first pass have seen an intact file.
    if (sleeps == 1)
      testing::damage_an_index(file());
  };
  ::testing::internal::CaptureStderr();
  run(time, events);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // The pass that was due to write a new copy found the damage, so no copy of the damaged library
  // was added.
  EXPECT_THAT(backup_names(), ElementsAre(earlier));
  const Json damaged = Json::parse(R"({"state":"ready","damaged":true,"moved_aside":null})");
  EXPECT_THAT(events.seen(), ElementsAre(Event{"library-status", damaged, 22}));
  EXPECT_THAT(errors, HasSubstr("The library is damaged: "));
  EXPECT_THAT(time.sleeps(), Each(kPassPeriod));
}

TEST_F(WorkerTest, ADamagedFileIsToldOnceThenWritesFailAndReadsWork) {
  // Damaged before the open, which still succeeds: it is the worker's check that finds the damage.
  testing::damage_an_index(file());
  open();
  SimulatedTime time(3);
  Events events(&time);
  ::testing::internal::CaptureStderr();
  // The path of the file moved aside is handed to the worker, and it must still be in the status
  // once the damage is added to it.
  run(time, events, "/old/tessalytack.old-20261215-060000.db");
  const std::string errors = ::testing::internal::GetCapturedStderr();

  const Json damaged =
      Json::parse(R"({"state":"ready","damaged":true,"moved_aside":"/old/tessalytack.old-20261215-060000.db"})");
  // Three passes, one event: later passes do not repeat the news.
  EXPECT_THAT(events.seen(), ElementsAre(Event{"library-status", damaged, 0}));
  EXPECT_EQ(records::to_json(library_->status()), damaged);
  EXPECT_THAT(errors, ::testing::StartsWith("The library is damaged: "));
  EXPECT_TRUE(backup_names().empty());
  // Damage does not end the worker. It goes on sleeping its normal period.
  EXPECT_THAT(time.sleeps(), ElementsAre(kPassPeriod, kPassPeriod, kPassPeriod));

  auto conn = state_->conn();
  ASSERT_TRUE(conn);
  // No chore ran: the trash clock never looked.
  EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM app_settings WHERE key = ?1",
                                          std::string("trash_clock_looked")),
            0);
  // The query above worked on this same connection, while a write is now refused as read-only.
  auto write = db::execute(**conn, "INSERT INTO app_settings (key, value) VALUES ('x', 'y')");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
}

// Trash 40 days old with the trash clock's wait about to run out, a bookmark read 10 days ago
// still in Reading, and a copy row without its folder; then two passes.
void WorkerTest::run_chores(bool trash_refused, std::size_t expected_events) {
  open();
  // Against kStart, u1 was deleted exactly 40 days ago and u2 read exactly 10 days ago. The trash
  // clock last looked at 09:30, so 30 minutes have passed and the remaining wait of 1000 ms is
  // over. u3 has an offline_copies row, but no folder was made for it.
  sql("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
      "('u1', 'https://a.example/', 'a', 'a.example', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
      "'2026-11-05T10:00:00.000Z');"
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, reading_at, read_at) VALUES "
      "('u2', 'https://b.example/', 'b', 'b.example', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z', "
      "'2026-12-01T00:00:00.000Z', '2026-12-05T10:00:00.000Z');"
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
      "('u3', 'https://c.example/', 'c', 'c.example', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z');"
      "INSERT INTO offline_copies (bookmark_id, saved_at, url, bytes, images, words) "
      "SELECT id, '2026-01-01T00:00:00.000Z', url, 1, 0, 1 FROM bookmarks WHERE uid = 'u3';"
      "INSERT INTO app_settings (key, value) VALUES ('trash_clock_looked', '2026-12-15T09:30:00.000Z'), "
      "('trash_clock_wait_ms', '1000');");
  // A TEMP trigger exists only on the connection that made it, so it works here because the trash
  // chore deletes through that connection too. Its message, refused, is the text looked for in the
  // error output.
  if (trash_refused)
    sql("CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.bookmarks BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  SimulatedTime time(2);
  Events events(&time);
  ::testing::internal::CaptureStderr();
  run(time, events);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  // All in the first pass; the second finds nothing left to do.
  const std::vector<Event> seen = events.seen();
  // One event for each chore that changed something: trash, reading and offline copies make 3. A
  // refused trash chore changed nothing and sends none, which leaves 2.
  EXPECT_EQ(seen.size(), expected_events);
  for (const Event& event : seen)
    EXPECT_EQ(event, (Event{"library-invalidated", nullptr, 0}));
  if (trash_refused)
    EXPECT_THAT(errors, HasSubstr("Emptying the trash failed, will try again: refused"));
  else
    EXPECT_EQ(errors, "");
  auto conn = state_->conn();
  ASSERT_TRUE(conn);
  // The refused delete leaves u1 in the trash for a later try.
  EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM bookmarks WHERE deleted_at IS NOT NULL"),
            trash_refused ? 1 : 0);
  // This and the next check hold in both runs, so the reading and offline chores did their work
  // even when the trash chore failed.
  EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM bookmarks WHERE reading_at IS NOT NULL"), 0);
  EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM offline_copies"), 0);
}

TEST_F(WorkerTest, EachChoreThatChangedSomethingInvalidatesTheLibrary) { run_chores(false, 3); }

TEST_F(WorkerTest, AFailingTrashChoreStopsNeitherOfTheOthers) { run_chores(true, 2); }

TEST_F(WorkerTest, EndsWhenTheProgramStopsOrAnotherOpenReplacedItsState) {
  open();
  {
    // The first half uses the real clock and a real sleep, to show that a stop wakes a worker
    // waiting between passes.
    Lifecycle lifecycle;
    const SystemClock clock;
    LifecycleSleeper sleeper(lifecycle);
    Events events;
    auto worker = std::async(std::launch::async, [&] {
      lifecycle_worker(WorkerContext{*library_, state_, slot_, std::nullopt, events, clock, sleeper});
    });
    // Still running after 200 ms, so the worker did not end by itself before the stop.
    EXPECT_EQ(worker.wait_for(200ms), std::future_status::timeout);
    lifecycle.stop();
    EXPECT_EQ(worker.wait_for(30s), std::future_status::ready);
  }
  {
    SimulatedTime time(10);
    Events events;
    // Another open puts a new state in the slot while the worker sleeps. state_ still points to
    // the old one, which is the state the worker was given.
    time.between_passes = [&](std::size_t) {
      auto other = library_state::open_library(library_->paths(), testing::steps_to(19));
      ASSERT_TRUE(other);
      slot_.install(library_db::db_state_new(std::move(other->connection), std::make_shared<offline::LibraryEffects>(),
                                             tessalytack::testing::test_runtime().make_serial()));
    };
    run(time, events);
    // Ten sleeps were allowed, but the worker ended after the first, when it woke to find the slot
    // changed.
    EXPECT_EQ(time.sleeps().size(), 1u);
  }
}

} // namespace
} // namespace tessalytack::lifecycle
