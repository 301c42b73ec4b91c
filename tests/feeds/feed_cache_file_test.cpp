// The feed cache file on real files: a new file is stamped, an older one brought forward with
// its posts, an unusable one set aside with its reason and replaced, a busy one waited for, and
// the cache emptied and restored from another file.
#include "feeds/feed_cache_file.hpp"

#include "db/connection_options.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "feeds/feed_items.hpp"

#include "support/library_schema.hpp"
#include "support/temp_env.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

namespace tessalytack::feeds {
namespace {

namespace fs = std::filesystem;

std::int64_t value_of(db::Connection& connection, std::string_view sql) {
  return *db::query_value<std::int64_t>(connection, sql);
}

// The name filter drops SQLite's own objects, such as the automatic indexes behind a PRIMARY KEY
// or UNIQUE, so the callers list just what the schema steps create. Their lists must be in name
// order.
std::vector<std::string> names_of(db::Connection& connection, std::string_view type) {
  return *db::query_rows(connection,
                         "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_%'"
                         " ORDER BY name",
                         db::column<std::string>(0), type);
}

// Pins the finished schema in literals instead of the header's constants, so a change of id or
// version fails here until it is confirmed by hand. A new schema step has to be matched in this
// helper, which the tests for making, upgrading, replacing and restoring share.
void expect_current_cache(db::Connection& connection) {
  EXPECT_EQ(value_of(connection, "PRAGMA application_id"), 0x5A514643);
  EXPECT_EQ(value_of(connection, "PRAGMA user_version"), 6);
  // The four names that extend feed_items_search are tables FTS5 keeps for itself. Changing the
  // options of the search table can add or remove some of them, and so change this list.
  EXPECT_EQ(names_of(connection, "table"),
            (std::vector<std::string>{"feed_items", "feed_items_search", "feed_items_search_config",
                                      "feed_items_search_content", "feed_items_search_data", "feed_items_search_idx",
                                      "feed_seen", "feed_state"}));
  EXPECT_EQ(names_of(connection, "index"),
            (std::vector<std::string>{"feed_items_all", "feed_items_counts", "feed_items_list"}));
  EXPECT_EQ(
      names_of(connection, "trigger"),
      (std::vector<std::string>{"feed_items_search_delete", "feed_items_search_insert", "feed_items_search_update"}));
  // Ordering by cid checks the position of the columns as well as their names. ALTER TABLE ADD
  // COLUMN appends, so a column added by a later step belongs at the end.
  EXPECT_EQ(
      *db::query_rows(connection, "SELECT name FROM pragma_table_info('feed_state') ORDER BY cid",
                      db::column<std::string>(0)),
      (std::vector<std::string>{"feed_uid", "title", "site_url", "icon_url", "description", "etag", "last_modified",
                                "fetched_at", "succeeded_at", "next_fetch_at", "failures", "failing_since",
                                "last_error", "moved_to", "ttl_minutes", "max_age_secs", "language"}));
}

// A cache file left at `version`, holding one post.
void write_cache_at(const fs::path& path, int version) {
  // An ASSERT that fails in here returns from this helper alone, and the calling test goes on with
  // a half-made file.
  auto connection = *db::Connection::open(path, db::OpenMode::ReadWriteCreate);
  // SQLite functions belong to the connection they are registered on, so this has to come before
  // any step or insert on this connection that calls one.
  ASSERT_TRUE(register_feed_cache_functions(connection));
  // There are steps only up to kFeedCacheVersion. Asked for 7, the loop runs the six there are,
  // and the stamp below then claims 7, which gives a file from a newer schema.
  for (int step = 1; step <= std::min(version, kFeedCacheVersion); ++step)
    ASSERT_TRUE(connection.execute_batch(feed_cache_step(step)));
  ASSERT_TRUE(connection.execute_batch(
      fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {};", kFeedCacheApplicationId, version)));
  // Names only columns that exist by version 2, the lowest version a test asks for. The capitals
  // and the accent matter to the search test, which expects them to be folded.
  ASSERT_TRUE(db::execute(connection, "INSERT INTO feed_items (feed_uid, key, title, excerpt, fetched_at) VALUES "
                                      "('f', 'k', 'Winter Gardens', 'Les Cafés', 'then')"));
}

TEST(FeedCacheFile, AMissingFileIsMadeAndStamped) {
  testing::TempDir dir;
  auto opened = open_feed_cache(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->moved_aside, std::nullopt);
  expect_current_cache(opened->connection);
  EXPECT_EQ(*db::query_value<std::string>(opened->connection, "PRAGMA journal_mode"), "wal");
  // 1 is NORMAL. Unlike WAL mode, which is kept in the file, this setting belongs to the
  // connection, so it has to be read through the one that was opened.
  EXPECT_EQ(value_of(opened->connection, "PRAGMA synchronous"), 1);
}

TEST(FeedCacheFile, AnOlderCacheRunsOnlyTheLaterStepsAndKeepsItsPosts) {
  testing::TempDir dir;
  // Version 2 leaves steps 3 to 6 to run on a table that already holds a row.
  write_cache_at(dir / "feeds.db", 2);
  auto opened = open_feed_cache(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->moved_aside, std::nullopt);
  expect_current_cache(opened->connection);
  EXPECT_EQ(value_of(opened->connection, "SELECT count(*) FROM feed_items WHERE key = 'k'"), 1);
}

TEST(FeedCacheFile, TheSearchStepIndexesThePostsAlreadyCached) {
  testing::TempDir dir;
  // Version 5 stops just short of the search table, so both posts are stored before anything can
  // index them as they arrive.
  write_cache_at(dir / "feeds.db", 5);
  {
    // The inner scope closes this connection before the cache is opened. It registers no
    // functions, which the insert can do without at version 5.
    auto connection = *db::Connection::open(dir / "feeds.db", db::OpenMode::ReadWrite);
    ASSERT_TRUE(db::execute(connection, "INSERT INTO feed_items (feed_uid, key, title, fetched_at) VALUES "
                                        "('g', 'j', 'Summer gardens', 'later')"));
  }
  auto opened = open_feed_cache(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  expect_current_cache(opened->connection);
  // FTS5 takes commands as inserts into the column named after the table. This one changes no rows
  // and fails if the index and the stored text disagree, so success is the whole check.
  EXPECT_TRUE(
      db::execute(opened->connection, "INSERT INTO feed_items_search (feed_items_search) VALUES ('integrity-check')"));
  const auto found = [&](std::string search) {
    const auto page = query_feed_items(opened->connection, {.search = std::move(search)});
    std::vector<std::string> feeds;
    for (const ListedPost& post : page->rows)
      feeds.push_back(post.item.feed_uid);
    return feeds;
  };
  // Feed f comes first because the list runs from newest to oldest and the times compare as text:
  // 'then' sorts after 'later'.
  EXPECT_EQ(found("GARDENS"), (std::vector<std::string>{"f", "g"}));
  // Each word may match in a different column. Post f has one in its title and the other in its
  // excerpt, while g has only the first.
  EXPECT_EQ(found("gardens cafés"), (std::vector<std::string>{"f"}));
  // The search table holds the folded text, not the title as it is shown, so it is no source for
  // display.
  EXPECT_EQ(*db::query_rows(opened->connection, "SELECT title FROM feed_items_search ORDER BY rowid",
                            db::column<std::string>(0)),
            (std::vector<std::string>{"winter gardens", "summer gardens"}));
}

TEST(FeedCacheFile, AZeroLengthFileIsSetUpInPlace) {
  testing::TempDir dir;
  // SQLite reads a file of zero bytes as a new, empty database, so there is nothing here to
  // preserve or set aside.
  std::ofstream(dir / "feeds.db").close();
  auto opened = open_feed_cache(dir.path());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->moved_aside, std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "feeds.damaged.db"));
  expect_current_cache(opened->connection);
}

TEST(FeedCacheFile, AnUnusableFileIsSetAsideWithItsReasonAndReplaced) {
  // Each reason is matched as a prefix. The library case stops at "0x" because its id is not
  // spelled out here.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> write;
    std::string reason;
  } cases[] = {
      {"newer schema", [](const fs::path& path) { write_cache_at(path, 7); }, "cache version 7 is newer than 6"},
      {"the library file", [](const fs::path& path) { testing::open_fresh_library(path); },
       "not a feed cache (application id 0x"},
      {"another database",
       [](const fs::path& path) {
         // Like an empty file this one has application id 0, but it holds a table, so it must be
         // refused and kept, not filled with the cache schema.
         auto connection = *db::Connection::open(path, db::OpenMode::ReadWriteCreate);
         ASSERT_TRUE(connection.execute_batch("CREATE TABLE notes (body TEXT);"));
       },
       "not a feed cache (application id 0x0)"},
      {"garbage", [](const fs::path& path) { std::ofstream(path) << std::string(8192, 'x'); },
       "file is not a database"},
  };
  for (const auto& each : cases) {
    testing::TempDir dir;
    each.write(dir / "feeds.db");
    // A stale set-aside file and its log go first.
    std::ofstream(dir / "feeds.damaged.db") << "older";
    // SQLite pairs a database with the log that has its name plus "-wal", so a log left here would
    // end up beside a database it does not belong to.
    std::ofstream(dir / "feeds.damaged.db-wal") << "stale";
    const auto before = fs::file_size(dir / "feeds.db");
    ::testing::internal::CaptureStderr();
    auto opened = open_feed_cache(dir.path());
    // Capturing ends before the first assertion, so a failed open still gives stderr back.
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(opened) << each.name << ": " << opened.error();
    EXPECT_EQ(opened->moved_aside, dir / "feeds.damaged.db") << each.name;
    EXPECT_TRUE(said.starts_with("The feed cache cannot be used (" + each.reason)) << each.name << ": " << said;
    EXPECT_TRUE(said.ends_with("); making it again\n")) << each.name << ": " << said;
    EXPECT_EQ(std::ranges::count(said, '\n'), 1) << each.name;
    // The size tells the two candidates apart: the stale file held the 5 bytes of "older", so a
    // match means the unusable file was moved here unchanged.
    EXPECT_EQ(fs::file_size(dir / "feeds.damaged.db"), before) << each.name;
    EXPECT_FALSE(fs::exists(dir / "feeds.damaged.db-wal")) << each.name;
    expect_current_cache(opened->connection);
    // The newer-schema file held a post, so zero also shows that nothing is carried over from a
    // file that was set aside.
    EXPECT_EQ(value_of(opened->connection, "SELECT count(*) FROM feed_items"), 0) << each.name;
  }
}

TEST(FeedCacheFile, ALibraryCopyNamesTheLibrarysId) {
  testing::TempDir dir;
  testing::open_fresh_library(dir / "feeds.db");
  auto library = *db::Connection::open(dir / "feeds.db", db::OpenMode::ReadWrite);
  ASSERT_TRUE(library.execute_batch("PRAGMA application_id = 1414808148"));
  // SQLite gives the application id as a signed 32-bit number. The cast keeps its bits, so the
  // hexadecimal form has no minus sign whatever the id is.
  const auto id = static_cast<std::uint32_t>(value_of(library, "PRAGMA application_id"));
  // Takes the path of the file itself and hands the reason back as an error, where open_feed_cache
  // takes the folder and replaces the file.
  const auto opened = open_feed_cache_file(dir / "feeds.db");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), fmt::format("not a feed cache (application id 0x{:x})", id));
}

TEST(FeedCacheFile, AFolderThatCannotHoldTheFileFails) {
  testing::TempDir dir;
  ::testing::internal::CaptureStderr();
  const auto opened = open_feed_cache(dir / "missing" / "folder");
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(opened);
}

TEST(FeedCacheFile, AFileLockedForAMomentIsWaitedForNotSetAside) {
  testing::TempDir dir;
  write_cache_at(dir / "feeds.db", 5);
  auto other = *db::Connection::open(dir / "feeds.db", db::OpenMode::ReadWrite);
  // The file is at version 5, so opening it has to write step 6 and cannot finish while this
  // transaction holds the lock.
  ASSERT_TRUE(other.execute_batch("BEGIN EXCLUSIVE"));
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(other.execute_batch("COMMIT"));
  });
  const auto opened = open_feed_cache_file(dir / "feeds.db");
  // Joined before the next ASSERT, because returning from the test with the thread still joinable
  // would end the program. The thread also uses `other`, which has to outlive it.
  release.join();
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_FALSE(fs::exists(dir / "feeds.damaged.db"));
}

TEST(FeedCacheFile, EmptyingDropsEveryRowAndWorksOnAnEmptyCache) {
  auto cache = *open_memory_feed_cache();
  expect_current_cache(cache);
  ASSERT_TRUE(empty_feed_cache(cache));
  // The insert into feed_seen names no columns, so it also fails if that table stops having
  // exactly three.
  ASSERT_TRUE(cache.execute_batch("INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('f', 'k', 't');"
                                  "INSERT INTO feed_seen VALUES ('f', 'j', 'u');"
                                  "INSERT INTO feed_state (feed_uid) VALUES ('f');"));
  ASSERT_TRUE(empty_feed_cache(cache));
  // Counts cannot be negative, so a sum of 0 means that each of the three tables is empty.
  EXPECT_EQ(value_of(cache, "SELECT (SELECT count(*) FROM feed_items) + (SELECT count(*) FROM feed_seen) + "
                            "(SELECT count(*) FROM feed_state)"),
            0);
}

TEST(FeedCacheFile, TheMatchFunctionFoldsAndSkipsWhatIsNotText) {
  auto cache = *open_memory_feed_cache();
  // The letters differ in case and are not ASCII, which SQLite's built-in lower() leaves alone by
  // default.
  EXPECT_EQ(value_of(cache, "SELECT zq_feed_match('ÉTÉ', 'Un été chaud')"), 1);
  EXPECT_EQ(value_of(cache, "SELECT zq_feed_match('x', NULL, 5)"), 0);
  EXPECT_EQ(value_of(cache, "SELECT zq_feed_match('', 'anything')"), 1);
  // A value that is not text is passed over without ending the search: 5 is skipped and the next
  // argument matches.
  EXPECT_EQ(value_of(cache, "SELECT zq_feed_match('chaud', 5, 'Un été chaud')"), 1);
}

TEST(FeedCacheFile, RestoringCopiesAnotherCacheOverTheLiveOne) {
  testing::TempDir dir;
  fs::create_directory(dir / "archive");
  write_cache_at(dir / "archive" / "feeds.db", 3);
  auto opened = open_feed_cache(dir.path());
  ASSERT_TRUE(opened);
  ASSERT_TRUE(db::execute(opened->connection,
                          "INSERT INTO feed_items (feed_uid, key, fetched_at) VALUES ('live', 'x', 'now')"));
  FeedCache cache(dir / "feeds.db", std::move(opened->connection));
  ASSERT_TRUE(restore_feed_cache_from_file(cache, dir / "archive" / "feeds.db"));
  {
    // The guard is dropped at the end of this scope, before the second restore runs on the same
    // cache.
    auto live = cache.connection.lock();
    ASSERT_TRUE(live);
    // The archive was at version 3, so the restored copy has been brought forward as well. The
    // single feed "f" below shows that the live rows were replaced, not merged.
    expect_current_cache(**live);
    EXPECT_EQ(*db::query_rows(**live, "SELECT feed_uid FROM feed_items", db::column<std::string>(0)),
              std::vector<std::string>{"f"});
  }
  // A file that fails its checks leaves the live cache as it was.
  std::ofstream(dir / "archive" / "garbage.db") << std::string(4096, 'x');
  const auto refused = restore_feed_cache_from_file(cache, dir / "archive" / "garbage.db");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "file is not a database");
  auto live = cache.connection.lock();
  ASSERT_TRUE(live);
  EXPECT_EQ(value_of(**live, "SELECT count(*) FROM feed_items"), 1);
}

} // namespace
} // namespace tessalytack::feeds
