/*
 * Runs the sync adapter on a real library file and checks three things: that it withdraws once the
 * library is no longer its replica, that the library key lives in a key file and not in the
 * library, and what a batch does to tag names and the search index. The fixture moves the base
 * fixture's open connection into a DbState, which both the adapter and the tests' own SQL go
 * through. Tests therefore prepare rows or triggers with SQL, call the adapter, and then read back
 * the database, the key file and the shared flags.
 */
#include "base/files.hpp"
#include "library_db/db_state.hpp"
#include "library_state/check.hpp"
#include "library_state/restore.hpp"
#include "offline/library_effects.hpp"
#include "sync/protocol/base64.hpp"
#include "sync/replica.hpp"
#include "sync_service/key_file.hpp"
#include "sync_service/sync_library.hpp"

#include "sync/apply_fixture.hpp"

#include "support/captured_diag.hpp"
#include "support/must.hpp"
#include "support/test_runtime.hpp"

#include <gtest/gtest.h>

#include <future>

namespace tessalytack::sync_service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sync::testing::kOtherReplica;
using sync::testing::kOwnReplica;
using sync::testing::record_uid;

// The adapter's key file link and the expected file texts both use this account, and key_file_text
// takes it as an input, so the two have to agree.
const char* const kAccount = "account-1";

// Filling the key with one byte value makes keys easy to tell apart and lets a test search the
// library file for the raw bytes as a run of that value.
sync::EpochKey key_of(std::uint8_t fill, std::uint32_t epoch) {
  sync::EpochKey key{};
  key.key.fill(fill);
  key.epoch = epoch;
  return key;
}

// A synced library behind the program's database state, with the adapter a client started for it.
class SyncAdapter : public sync::testing::SyncApply {
protected:
  // The base set-up has to come first, since it provides the connection that is moved into the
  // state here. The adapter comes last because it needs that state.
  void SetUp() override {
    SyncApply::SetUp();
    state_ = library_db::db_state_new(std::move(*connection_), std::make_shared<offline::LibraryEffects>(),
                                      tessalytack::testing::test_runtime().make_serial());
    // Drops the moved-from object, so the library is reached through state_ alone from here on.
    connection_.reset();
    adapter_.emplace(state_, kOwnReplica, replaced_, KeyFileLink{key_path(), kAccount});
  }

  fs::path key_path() const { return dir_ / "sync-key.json"; }
  // The connection's lock is held until work returns, so work must not call on_library again: that
  // would wait for the lock it already holds.
  template <class F> auto on_library(F&& work) {
    auto held = MUST(state_->conn());
    return work(*held);
  }
  std::int64_t library_count(std::string_view query) {
    return on_library([&](db::Connection& c) { return MUST(db::query_value<std::int64_t>(c, query)); });
  }
  void library_sql(std::string_view batch) {
    on_library([&](db::Connection& c) { MUST(c.execute_batch(batch)); });
  }
  void store_key_rows(const sync::EpochKey& key) {
    on_library([&](db::Connection& c) {
      MUST(db::execute(c, "INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('library_key', ?1), ('key_epoch', ?2)",
                       sync::base64_text(key.key), std::to_string(key.epoch)));
      // A truncating checkpoint copies the write-ahead log into the main file and empties the log.
      // The key text then sits in the library file itself, where the move to the key file has to
      // get rid of it.
      MUST(c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
    });
  }
  // Reads the raw file and not rows, because deleted content can remain in free pages where no
  // query would show it. What the log still holds is added, so a leftover there is found as well.
  std::string library_bytes() {
    library_sql("PRAGMA wal_checkpoint(TRUNCATE)");
    std::string bytes = MUST(files::read(dir_ / "tessalytack.db"));
    if (auto wal = files::read(dir_ / "tessalytack.db-wal"))
      bytes += *wal;
    return bytes;
  }
  bool is_sync_off(const sync::StoreError& error) { return std::holds_alternative<sync::SyncOff>(error.kind); }

  std::shared_ptr<library_db::DbState> state_;
  // Shared with the adapter, which sets it when it finds that the library is no longer its own.
  // The tests read it as the client's side would.
  std::shared_ptr<std::atomic<bool>> replaced_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<sync_service::SyncLibrary> adapter_;
};

TEST_F(SyncAdapter, AReplacedLibraryIsLeftAloneAndNoLongerLocked) {
  // A backup copy of the library is restored while the client runs: the library goes on as
  // another replica.
  const fs::path copy = dir_ / "picked" / "copy.db";
  fs::create_directories(copy.parent_path());
  // The application id is set before the copy is made because VACUUM INTO carries it over into the
  // new file.
  library_sql(
      fmt::format("PRAGMA application_id = {}; VACUUM INTO '{}'", library_state::kLibraryApplicationId, copy.string()));
  on_library([&](db::Connection& c) {
    const auto outcome = library_state::restore_into_open_library(
        c, library_state::LibraryPaths::for_library_file(dir_ / "tessalytack.db"), copy);
    // A failed ASSERT leaves only this lambda, not the test, so the replica id is checked again
    // below.
    ASSERT_TRUE(std::holds_alternative<library_state::RestoreRestored>(outcome)) << outcome.index();
  });
  const auto replica = on_library([](db::Connection& c) { return MUST(sync::read_replica(c)); });
  ASSERT_TRUE(replica);
  // The new id is what the test rests on: the adapter was started for kOwnReplica, and with an
  // unchanged id it would have no reason to refuse.
  ASSERT_NE(*replica, kOwnReplica);
  // Counted after the restore, so the comparison below shows that the refused batch left the clock
  // rows as they were.
  const std::int64_t clocks = library_count("SELECT count(*) FROM sync_clock");
  const auto applied =
      adapter_->apply_changes(std::vector{whole_bookmark(record_uid('b', 1), "https://a.example/", 1)});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(is_sync_off(applied.error()));
  EXPECT_TRUE(replaced_->load());
  EXPECT_EQ(library_count("SELECT count(*) FROM bookmarks"), 0);
  EXPECT_EQ(library_count("SELECT count(*) FROM sync_clock"), clocks);

  // From now on no operation waits for the library: this one would wait forever for the held lock.
  auto held = MUST(state_->conn());
  // Runs on a second thread while this one holds the connection. It can finish only if the adapter
  // answers from what it already knows, without asking for the lock.
  auto later = std::async(std::launch::async, [&] { return adapter_->load_vector(); });
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  const auto vector = later.get();
  ASSERT_FALSE(vector);
  EXPECT_TRUE(is_sync_off(vector.error()));
}

TEST_F(SyncAdapter, ALibraryWithoutAReplicaCountsAsReplaced) {
  // With the row gone there is no id to compare. The adapter reports SyncOff and sets the flag,
  // just as for a foreign id.
  library_sql("DELETE FROM sync_meta WHERE key = 'replica'");
  const auto state = adapter_->load_library_state();
  ASSERT_FALSE(state);
  EXPECT_TRUE(is_sync_off(state.error()));
  EXPECT_TRUE(replaced_->load());
}

TEST_F(SyncAdapter, AKeyLeftInTheLibraryMovesToTheKeyFile) {
  // A paired library: it has a hub.
  library_sql(fmt::format("INSERT INTO sync_meta (key, value) VALUES ('hub', '{}')", kOtherReplica.text()));
  const sync::EpochKey key = key_of(0x5C, 7);
  store_key_rows(key);
  // Shows that the search can find the key while it is there; without this, its absence later
  // would prove nothing.
  ASSERT_NE(library_bytes().find(sync::base64_text(key.key)), std::string::npos);

  const auto state = adapter_->load_library_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->library_key, key);
  EXPECT_EQ(MUST(files::read(key_path())), key_file_text(kAccount, key));
  EXPECT_EQ(library_count("SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
  const std::string bytes = library_bytes();
  EXPECT_EQ(bytes.find(sync::base64_text(key.key)), std::string::npos);
  // The key is looked for as raw bytes too, 32 times 0x5C, since the base64 search would not see
  // it in that form.
  EXPECT_EQ(bytes.find(std::string(32, '\x5C')), std::string::npos);

  // Loading again reads the file; saving writes the file and never the library.
  const auto again = adapter_->load_library_state();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->library_key, key);
  sync::LibraryState next = *state;
  next.library_key = key_of(0x6D, 8);
  // Saving epoch 8 over epoch 7 replaces the file's text, and the library gains no key rows again.
  ASSERT_TRUE(adapter_->save_library_state(next));
  EXPECT_EQ(MUST(files::read(key_path())), key_file_text(kAccount, key_of(0x6D, 8)));
  EXPECT_EQ(library_count("SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
}

// The file holds epoch 3 and the rows epoch 2. The file's key is used and its text stays as it
// was, while the rows are removed. There is no hub row here, as in the next test, but the key rows
// are present and the file stays in place.
TEST_F(SyncAdapter, TheKeyFileWinsOverKeyRows) {
  MUST(write_key_file(key_path(), kAccount, key_of(0x01, 3)));
  store_key_rows(key_of(0x02, 2));
  const auto state = adapter_->load_library_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->library_key, key_of(0x01, 3));
  EXPECT_EQ(MUST(files::read(key_path())), key_file_text(kAccount, key_of(0x01, 3)));
  EXPECT_EQ(library_count("SELECT count(*) FROM sync_meta WHERE key IN ('library_key', 'key_epoch')"), 0);
}

TEST_F(SyncAdapter, AnUnpairedLibraryPutsTheKeyFileAside) {
  MUST(write_key_file(key_path(), kAccount, key_of(0x03, 1)));
  const auto state = adapter_->load_library_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->library_key);
  EXPECT_FALSE(fs::exists(key_path()));
  // Kept, not deleted: it may be the only copy of a key the other devices still use.
  EXPECT_EQ(MUST(files::read(removed_key_file_path(key_path()))), key_file_text(kAccount, key_of(0x03, 1)));
}

TEST_F(SyncAdapter, ADamagedKeyFileIsReportedToTheWorker) {
  // A lone brace is no complete JSON. Loading still succeeds, without a key: the file is renamed
  // with ".damaged" and the key_set_aside flag tells the worker.
  ASSERT_TRUE(files::replace(key_path(), "{"));
  testing::CapturedDiag diag;
  const auto state = adapter_->load_library_state();
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_FALSE(state->library_key);
  EXPECT_TRUE(adapter_->key_set_aside()->load());
  EXPECT_TRUE(fs::exists(dir_ / "sync-key.json.damaged"));
}

TEST_F(SyncAdapter, OnlyBatchesWithMoreThanBookmarksCleanTagNames) {
  // The name has capitals and two spaces, so cleaning turns it into 'mixed case'. The bookmark
  // batch must leave it alone, and the collection batch after it must clean it.
  library_sql("INSERT INTO tags (uid, name, created_at) VALUES ('00000000-0000-4000-8000-a00000000009', "
              "'Mixed  Case', 't')");
  const auto bookmarks =
      adapter_->apply_changes(std::vector{whole_bookmark(record_uid('b', 1), "https://a.example/", 1)});
  ASSERT_TRUE(bookmarks) << bookmarks.error().message();
  EXPECT_EQ(library_count("SELECT count(*) FROM tags WHERE name = 'Mixed  Case'"), 1);
  // The batch's bookmark is searchable: the index caught up at the batch's end.
  EXPECT_EQ(library_count("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH '\"a.example\"'"), 1);

  const auto collection = adapter_->apply_changes(std::vector{whole_collection(record_uid('c', 1), "Reading", 2)});
  ASSERT_TRUE(collection) << collection.error().message();
  EXPECT_EQ(library_count("SELECT count(*) FROM tags WHERE name = 'Mixed  Case'"), 0);
  EXPECT_EQ(library_count("SELECT count(*) FROM tags WHERE name = 'mixed case'"), 1);
}

TEST_F(SyncAdapter, AFailingTagCleanStillCommitsTheBatch) {
  // The trigger makes a rename fail without touching other writes. SQLite keeps temporary triggers
  // per connection, so it reaches the adapter only because both use the connection inside state_.
  library_sql("INSERT INTO tags (uid, name, created_at) VALUES ('00000000-0000-4000-8000-a00000000009', "
              "'Mixed  Case', 't');"
              "CREATE TEMP TRIGGER no_renames BEFORE UPDATE OF name ON tags BEGIN SELECT RAISE(ABORT, 'no renames'); "
              "END;");
  testing::CapturedDiag diag;
  const auto applied = adapter_->apply_changes(std::vector{whole_collection(record_uid('c', 1), "Reading", 2)});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(library_count("SELECT count(*) FROM collections"), 1);
  EXPECT_EQ(library_count("SELECT count(*) FROM tags WHERE name = 'Mixed  Case'"), 1);
  // The failure is not returned to the caller; it shows up as this one diagnostic line, which ends
  // with the trigger's own message.
  EXPECT_EQ(diag.lines(), std::vector<std::string>{"The tag names of a sync batch were not cleaned: no renames"});
}

TEST_F(SyncAdapter, AFailingApplyRollsBackAndResumesIndexing) {
  library_sql("CREATE TEMP TRIGGER no_feeds BEFORE INSERT ON feeds BEGIN SELECT RAISE(ABORT, 'no feeds'); END;");
  // The batch joins a bookmark that could be stored with a feed that the trigger refuses. No
  // bookmark may remain afterwards, which shows that the batch is one transaction.
  const auto applied = adapter_->apply_changes(std::vector{whole_bookmark(record_uid('b', 1), "https://a.example/", 1),
                                                           whole_feed(record_uid('f', 1), "https://f.example/", 2)});
  ASSERT_FALSE(applied);
  EXPECT_EQ(library_count("SELECT count(*) FROM bookmarks"), 0);
  // Rows whose origin equals zq_sync_origin() are left out of the count, so only clock rows from
  // another origin would make this fail.
  EXPECT_EQ(library_count("SELECT count(*) FROM sync_clock WHERE origin <> zq_sync_origin()"), 0);
  // The index keeps up again with the next write.
  library_sql("INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
              "('00000000-0000-4000-8000-b00000000077', 'https://later.example/', 'Later', 'later.example', 't', 't')");
  EXPECT_EQ(library_count("SELECT count(*) FROM bookmarks_search WHERE bookmarks_search MATCH '\"later.example\"'"), 1);
}

} // namespace
} // namespace tessalytack::sync_service
