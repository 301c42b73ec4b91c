#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "library_open/library_open.hpp"
#include "library_open/library_replaced.hpp"
#include "library_state/damage_mark.hpp"
#include "library_state/library_files.hpp"
#include "library_state/paths.hpp"
#include "offline/library_effects.hpp"
#include "records/json_form.hpp"
#include "support/file_modes.hpp"
#include "support/temp_env.hpp"
#include "support/test_runtime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessalytack::library_open {
namespace {

using commands::Json;
using testing::TempDir;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordedEvents final : public events::EventSink {
public:
  void emit(events::EventName event, Json payload) override {
    const std::lock_guard lock(mutex_);
    seen_.emplace_back(std::string(events::event_name(event)), std::move(payload));
    changed_.notify_all();
  }

  // The events once there are `count` of them; fails the test after the time limit.
  std::vector<std::pair<std::string, Json>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, 30s, [&] { return seen_.size() >= count; })) << "waited for " << count;
    return seen_;
  }

  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return seen_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, Json>> seen_;
};

// Runs one command of the program's table and gives its answer: resolved?, value.
std::pair<bool, Json> call(LibraryOpen& opener, events::EventSink& events, std::string name) {
  commands::States states;
  // The opener outlives the call; the states only borrow it.
  states.manage(std::shared_ptr<library_state::Library>(std::shared_ptr<void>(), &opener.library()));
  states.manage(std::shared_ptr<LibraryOpen>(std::shared_ptr<void>(), &opener));
  const commands::App app(events, states, tessalytack::testing::test_runtime());
  const commands::Dispatcher dispatcher(commands::command_table(), app);
  commands::CallAnswer answer = commands::call_command(dispatcher, name, Json::object());
  return {answer.resolved, std::move(answer.value)};
}

const Json kReady = Json::parse(R"({"state":"ready","damaged":false,"moved_aside":null})");

// Each worker runs its first pass on the real clock and then ends, as if the program stopped.
class OnePass final : public lifecycle::Clock, public lifecycle::Sleeper {
public:
  lifecycle::WallTime utc_now() const override { return std::chrono::system_clock::now(); }
  SteadyTime steady_now() const override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::seconds) override { return false; }
};

// An opener of the library file whose workers run one pass each, in a home of its own: a
// successful open turns on the start with the session there.
class Opener {
public:
  Opener(const fs::path& file, const lifecycle::Lifecycle& lifecycle)
      : opener(library_state::Library::make(library_state::LibraryPaths::for_library_file(file)), lifecycle,
               tessalytack::testing::test_runtime().make_serial(), library_state::default_open_steps(), time_, time_) {}
  fs::path autostart_entry() const { return xdg_.config_home() / "autostart/tessalytack.desktop"; }
  testing::ScopedXdgEnv xdg_;
  OnePass time_;
  LibraryOpen opener;
};

// Appends one entry to the state's journal, locks taken in their order; answers its number.
std::int64_t journal_something(library_db::DbState& state) {
  auto conn = state.conn();
  auto journal = state.journal();
  EXPECT_TRUE(conn && journal);
  library::BookmarkSnapshot before;
  return (*journal)->append(records::UndoAction::edit, {library::JournalChange{1, before, before}});
}

TEST(LibraryOpen, OpensAfterTheHoldIsLiftedAndTellsReadyOnce) {
  TempDir dir;
  lifecycle::Lifecycle lifecycle;
  lifecycle.set_hold_open(true);
  RecordedEvents events;
  Opener owner(dir / "data" / "tessalytack.db", lifecycle);
  LibraryOpen& opener = owner.opener;
  opener.spawn(events);
  // The status is opening before anything is opened; the page reads it rather than hears it.
  EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, Json::parse(R"({"state":"opening"})")));
  EXPECT_EQ(opener.database().current(), nullptr);

  lifecycle.set_hold_open(false);
  const auto seen = events.wait_for(1);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::pair(std::string("library-status"), kReady));
  EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, kReady));
  ASSERT_NE(opener.database().current(), nullptr);
  EXPECT_TRUE(fs::exists(dir / "data" / "tessalytack.db"));
  // The entry is mended before ready is told.
  EXPECT_TRUE(fs::exists(owner.autostart_entry()));

  // A ready library is not opened a second time.
  EXPECT_EQ(call(opener, events, "retry_library"), std::pair(true, Json(nullptr)));
  opener.join();
  EXPECT_EQ(events.wait_for(1).size(), 1u);
}

TEST(LibraryOpen, LockedLibraryFailsAndOpensOnRetryOnceReleased) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  testing::make_library(file, 19);
  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  Opener owner(file, lifecycle);
  LibraryOpen& opener = owner.opener;
  // What starts the capture server: only after an open that succeeded, once ready was told.
  std::atomic<int> opened = 0;
  std::atomic<std::size_t> told_before = 0;
  opener.after_each_open([&] {
    told_before = events.count();
    ++opened;
  });

  testing::while_locked_by_another_process(file, [&] {
    opener.spawn(events);
    const auto seen = events.wait_for(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "library-status");
    EXPECT_EQ(seen[0].second.value("state", ""), "failed");
    EXPECT_EQ(seen[0].second.value("code", ""), "DB_LOCKED");
    EXPECT_EQ(seen[0].second.value("database", ""), file.string());
    EXPECT_EQ(call(opener, events, "get_library_status"), std::pair(true, seen[0].second));
    EXPECT_EQ(opener.database().current(), nullptr);
  });
  // A failed open mends nothing.
  EXPECT_FALSE(fs::exists(owner.autostart_entry()));

  EXPECT_EQ(call(opener, events, "retry_library"), std::pair(true, Json(nullptr)));
  const auto seen = events.wait_for(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::pair(std::string("library-status"), kReady));
  EXPECT_NE(opener.database().current(), nullptr);
  EXPECT_TRUE(fs::exists(owner.autostart_entry()));
  for (int i = 0; i < 250 && opened == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(told_before.load(), 2u);
}

TEST(LibraryOpen, ReopenReplacesTheDatabaseStateForEveryone) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  Opener owner(file, lifecycle);
  LibraryOpen& opener = owner.opener;
  opener.spawn(events);
  events.wait_for(1);
  const std::shared_ptr<library_db::DbState> first = opener.database().current();
  ASSERT_NE(first, nullptr);
  opener.join();
  const std::int64_t offered = journal_something(*first);

  // A restore that exchanged the file and then failed leaves the status failed; the next open
  // must hand its own connection to every later user.
  fs::rename(file, dir / "replaced.db");
  opener.library().set_status(
      library_state::open_failure_new(library_state::OpenFailureCode::DB_OPEN_FAILED, "the restore failed", file));
  ASSERT_TRUE(opener.retry(events));
  EXPECT_EQ(events.wait_for(2).back().second, kReady);
  const std::shared_ptr<library_db::DbState> second = opener.database().current();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  {
    auto conn = second->conn();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM bookmarks"), 0);
  }
  EXPECT_TRUE(fs::exists(file));

  // The undo the page still offers names nothing on the new file, and numbering goes on, so
  // that number can never come to name an entry made there.
  for (const auto& state : {first, second}) {
    auto held = state->conn();
    auto journal = state->journal();
    ASSERT_TRUE(held && journal);
    EXPECT_TRUE((*journal)->entries().empty());
    EXPECT_EQ((*journal)->find(offered), nullptr);
  }
  EXPECT_GT(journal_something(*second), offered);
}

TEST(LibraryOpen, ADamagedLibraryTurnsReadOnlyAndAReopenOnASoundFileWritesAgain) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  testing::make_library(file, 19);
  testing::damage_an_index(file);
  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  Opener owner(file, lifecycle);
  LibraryOpen& opener = owner.opener;
  ::testing::internal::CaptureStderr();
  opener.spawn(events);
  const auto seen = events.wait_for(2);
  opener.join();
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("The library is damaged: "));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, kReady);
  const Json damaged = Json::parse(R"({"state":"ready","damaged":true,"moved_aside":null})");
  EXPECT_EQ(seen[1], std::pair(std::string("library-status"), damaged));
  const std::shared_ptr<library_db::DbState> first = opener.database().current();
  {
    auto conn = first->conn();
    ASSERT_TRUE(conn);
    EXPECT_FALSE(db::execute(**conn, "INSERT INTO app_settings (key, value) VALUES ('a', 'b')"));
    EXPECT_EQ(db::query_value<std::int64_t>(**conn, "SELECT count(*) FROM app_settings WHERE key = 'a'"), 0);
  }

  // A damaged library is ready, so retrying does nothing.
  EXPECT_FALSE(opener.retry(events));
  // A restore that put a sound file in place and then had to reopen it; a restore takes the
  // damage mark away with the damaged file.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(dir / (std::string("tessalytack.db") + suffix));
  testing::make_library(file, 19);
  ASSERT_TRUE(library_state::clear_damage_mark(opener.library().paths()));
  opener.library().set_status(
      library_state::open_failure_new(library_state::OpenFailureCode::DB_OPEN_FAILED, "restored", file));
  ASSERT_TRUE(opener.retry(events));
  EXPECT_EQ(events.wait_for(3).back().second, kReady);
  opener.join();
  EXPECT_EQ(events.wait_for(3).size(), 3u);
  auto conn = opener.database().current()->conn();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(db::execute(**conn, "INSERT INTO app_settings (key, value) VALUES ('a', 'b')"));
}

// A start in a data folder an earlier run left behind: readable by all under the usual umask,
// with what a kill during a copy and a restore left in the backups folder. The leftovers go
// before ready is told, the person's own file stays, and the folders and the feed cache are
// closed to other users.
TEST(LibraryOpen, AStartClearsKilledCopiesAndClosesAnOpenDataFolder) {
  const testing::ScopedUmask umask(022);
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path backups = data / "backups";
  for (const char* folder : {"backups/restoring", "thumbs", "offline"})
    fs::create_directories(data / folder);
  testing::write_file(backups / "tessalytack.auto-20261201-000000.db.partial", "part");
  testing::write_file(backups / "tessalytack.auto-20261201-000000.db.partial-journal", "journal");
  testing::write_file(backups / "mine.db.partial", "the person's");
  testing::write_file(data / "feeds.db", "");
  const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
  for (const char* entry :
       {"backups/tessalytack.auto-20261201-000000.db.partial",
        "backups/tessalytack.auto-20261201-000000.db.partial-journal", "backups/mine.db.partial", "backups/restoring"})
    fs::last_write_time(data / entry, an_hour_ago);
  for (const char* folder : {"", "backups", "thumbs", "offline"})
    fs::permissions(data / folder, fs::perms(0755));
  fs::permissions(data / "feeds.db", fs::perms(0644));

  lifecycle::Lifecycle lifecycle;
  RecordedEvents events;
  Opener owner(data / "tessalytack.db", lifecycle);
  owner.opener.open_feed_cache_into(std::make_shared<feeds::FeedCacheSlot>());
  owner.opener.spawn(events);
  EXPECT_EQ(events.wait_for(1).at(0).second, kReady);
  owner.opener.join();

  for (const char* entry : {"tessalytack.auto-20261201-000000.db.partial",
                            "tessalytack.auto-20261201-000000.db.partial-journal", "restoring"})
    EXPECT_FALSE(fs::exists(backups / entry)) << entry;
  EXPECT_EQ(testing::read_file(backups / "mine.db.partial"), "the person's");
  for (const char* folder : {"", "backups", "thumbs", "offline"})
    EXPECT_EQ(testing::mode_bits(data / folder), 0700u) << folder;
  EXPECT_EQ(testing::mode_bits(data / "feeds.db"), 0600u);
  for (const char* beside : {"feeds.db-wal", "feeds.db-shm", "tessalytack.db", "tessalytack.db-wal"})
    if (fs::exists(data / beside)) {
      EXPECT_EQ(testing::mode_bits(data / beside), 0600u) << beside;
    }
}

// A library found damaged stays read-only when the program starts again, from the open on, until a
// check finds it sound; then it takes writes again.
TEST(LibraryOpen, ADamagedLibraryStaysReadOnlyAcrossRestartsUntilACheckPasses) {
  TempDir dir;
  const fs::path file = dir / "tessalytack.db";
  testing::make_library(file, 19);
  testing::damage_an_index(file);
  lifecycle::Lifecycle lifecycle;
  const Json damaged = Json::parse(R"({"state":"ready","damaged":true,"moved_aside":null})");
  // One run of the program: the statuses it told, and whether a write went through at its end.
  const auto run = [&] {
    RecordedEvents events;
    Opener owner(file, lifecycle);
    owner.opener.spawn(events);
    owner.opener.join();
    std::vector<Json> statuses;
    for (auto& [name, payload] : events.wait_for(1))
      statuses.push_back(payload);
    auto conn = owner.opener.database().current()->conn();
    EXPECT_TRUE(conn);
    return std::pair(statuses, db::execute(**conn, "INSERT INTO app_settings (key, value) VALUES ('w', 'x') "
                                                   "ON CONFLICT (key) DO UPDATE SET value = 'y'")
                                   .has_value());
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run(), std::pair(std::vector<Json>{kReady, damaged}, false));
  // Restarted: damaged from the open on, and still after the check.
  EXPECT_EQ(run(), std::pair(std::vector<Json>{damaged}, false));
  // Mended by hand: a sound file in its place.
  for (const char* suffix : {"", "-wal", "-shm"})
    fs::remove(dir / (std::string("tessalytack.db") + suffix));
  testing::make_library(file, 19);
  EXPECT_EQ(run(), std::pair(std::vector<Json>{damaged, kReady}, true));
  EXPECT_FALSE(fs::exists(dir / "library-damaged.json"));
  EXPECT_EQ(run(), std::pair(std::vector<Json>{kReady}, true));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              ::testing::HasSubstr("The library was found damaged before; it stays read-only until a check passes"));
}

TEST(LibraryReplaced, WritesAgainWithAnEmptyJournalAndTheNewFilesFlags) {
  TempDir dir;
  auto opened = library_state::open_library(library_state::LibraryPaths::for_library_file(dir / "tessalytack.db"));
  ASSERT_TRUE(opened);
  const std::shared_ptr<library_db::DbState> state =
      library_db::db_state_new(std::move(opened->connection), std::make_shared<offline::LibraryEffects>(),
                               tessalytack::testing::test_runtime().make_serial());
  EXPECT_TRUE(state->close_to_tray);
  journal_something(*state);
  auto conn = state->conn();
  ASSERT_TRUE(conn);
  // What the restore brought in, then damaged mode of the file before it.
  ASSERT_TRUE(
      (*conn)->execute_batch("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('close_to_tray', 'false'), "
                             "('background_explained', 'true'); PRAGMA query_only = 1;"));
  auto journal = state->journal();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(library_replaced(*state, **conn, **journal));
  EXPECT_TRUE((*journal)->entries().empty());
  EXPECT_FALSE(state->close_to_tray);
  EXPECT_TRUE(state->background_explained);
  EXPECT_TRUE(db::execute(**conn, "INSERT INTO app_settings (key, value) VALUES ('a', 'b')"));
}

} // namespace
} // namespace tessalytack::library_open
