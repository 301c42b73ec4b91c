/*
 * Opens, upgrades, replaces, empties and restores the SQLite file that caches feed posts. A file
 * is first examined without changing it, then configured, then brought forward by numbered schema
 * steps, with user_version recording the last step done. When that fails, open_feed_cache() moves
 * the file aside and builds a new one by the same steps. The SQL functions must be registered on a
 * connection before the steps run or posts are written, because the search index and its triggers
 * call them.
 */
#include "feeds/feed_cache_file.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/connection_options.hpp"
#include "db/online_backup.hpp"
#include "db/private_database.hpp"
#include "db/rows.hpp"
#include "db/sql_function.hpp"
#include "db/transaction.hpp"
#include "library_db/match_functions.hpp"
#include "values/fold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace tessalytack::feeds {

namespace {

// Step n sits at index n - 1, and a file is at version n once step n has committed. A step that
// has run on a file is not run there again, so a schema change belongs in a new step at the end,
// with kFeedCacheVersion raised to match; editing an old step would leave existing files without
// the change.
constexpr std::array<std::string_view, kFeedCacheVersion> kSteps = {
    R"sql(
CREATE TABLE feed_state (
    feed_uid TEXT PRIMARY KEY,
    title TEXT, site_url TEXT, icon_url TEXT, description TEXT,
    etag TEXT, last_modified TEXT,
    fetched_at TEXT, succeeded_at TEXT, next_fetch_at TEXT,
    failures INTEGER NOT NULL DEFAULT 0, failing_since TEXT, last_error TEXT,
    moved_to TEXT
);
CREATE TABLE feed_items (
    id INTEGER PRIMARY KEY,
    feed_uid TEXT NOT NULL,
    key TEXT NOT NULL,
    url TEXT, title TEXT, author TEXT,
    excerpt TEXT,
    content_html TEXT,
    full INTEGER NOT NULL DEFAULT 0,
    thumbnail_url TEXT,
    published_at TEXT, fetched_at TEXT NOT NULL,
    read_at TEXT,
    bookmark_uid TEXT,
    UNIQUE (feed_uid, key)
);
CREATE INDEX feed_items_list ON feed_items (feed_uid, published_at DESC, id DESC);
CREATE INDEX feed_items_unread ON feed_items (feed_uid) WHERE read_at IS NULL;
CREATE TABLE feed_seen (
    feed_uid TEXT NOT NULL, key TEXT NOT NULL, until TEXT NOT NULL,
    PRIMARY KEY (feed_uid, key)
) WITHOUT ROWID;
)sql",
    "ALTER TABLE feed_state ADD COLUMN ttl_minutes INTEGER;",
    "ALTER TABLE feed_state ADD COLUMN max_age_secs INTEGER;",
    "DROP INDEX feed_items_list;\n"
    "     DROP INDEX feed_items_unread;\n"
    "     CREATE INDEX feed_items_list ON feed_items (feed_uid, COALESCE(published_at, fetched_at) DESC, id DESC);\n"
    "     CREATE INDEX feed_items_all ON feed_items (COALESCE(published_at, fetched_at) DESC, id DESC);\n"
    "     CREATE INDEX feed_items_counts ON feed_items (feed_uid, read_at, fetched_at);",
    "ALTER TABLE feed_state ADD COLUMN language TEXT;",
    // The search index: trigrams of the folded title and excerpt of every post, so that a search
    // reads the posts holding its words instead of folding every post. The texts are folded by
    // zq_feed_fold, the fold of zq_feed_match, so that a word found by the match is found here;
    // the tokenizer folds nothing more. The table keeps its own copy of the folded texts, so that
    // removing a post takes out exactly what was put in. The triggers keep it exact on every
    // write of feed_items.
    R"sql(
CREATE VIRTUAL TABLE feed_items_search USING fts5(title, excerpt, tokenize = 'trigram case_sensitive 1', columnsize = 0);
INSERT INTO feed_items_search (rowid, title, excerpt) SELECT id, zq_feed_fold(title), zq_feed_fold(excerpt) FROM feed_items;
CREATE TRIGGER feed_items_search_insert AFTER INSERT ON feed_items BEGIN
    INSERT INTO feed_items_search (rowid, title, excerpt) VALUES (new.id, zq_feed_fold(new.title), zq_feed_fold(new.excerpt));
END;
CREATE TRIGGER feed_items_search_update AFTER UPDATE OF id, title, excerpt ON feed_items
    WHEN old.id IS NOT new.id OR old.title IS NOT new.title OR old.excerpt IS NOT new.excerpt BEGIN
    DELETE FROM feed_items_search WHERE rowid = old.id;
    INSERT INTO feed_items_search (rowid, title, excerpt) VALUES (new.id, zq_feed_fold(new.title), zq_feed_fold(new.excerpt));
END;
CREATE TRIGGER feed_items_search_delete AFTER DELETE ON feed_items BEGIN
    DELETE FROM feed_items_search WHERE rowid = old.id;
END;
)sql",
};

constexpr std::chrono::seconds kBusyWait{5};

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  // Appends to the file name itself, as SQLite does for its side files: "a.db" with "-wal" gives
  // "a.db-wal", where operator/ would give a path inside "a.db".
  std::filesystem::path joined = path;
  joined += suffix;
  return joined;
}

void remove_quietly(const std::filesystem::path& path) {
  // The error_code overload does not throw on a file system error, and a file that is not there is
  // no error at all.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool rename_quietly(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code failed;
  // Replaces a file already at the target, so an earlier set-aside cache gives way to the newer
  // one.
  std::filesystem::rename(from, to, failed);
  return !failed;
}

// Why an opened file cannot serve as the cache; none when it can.
std::expected<std::optional<std::string>, db::DbError> refusal_of(db::Connection& connection) {
  // quick_check answers "ok" for a sound file; any other text becomes part of the refusal. A
  // failure to run the check is returned as the outer error instead.
  const auto check = TRY(db::query_value<std::string>(connection, "PRAGMA quick_check"));
  if (check != "ok")
    return fmt::format("damaged: {}", check);
  const auto id = TRY(db::pragma_value<std::int32_t>(connection, "application_id"));
  const auto version = TRY(db::pragma_value<std::int64_t>(connection, "user_version"));
  const bool empty = TRY(feed_cache_is_empty(connection));
  if (id == kFeedCacheApplicationId) {
    // The steps only go forward, so a file from a newer schema is refused. An older version passes
    // here and is upgraded later by apply_feed_cache_steps().
    if (version > kFeedCacheVersion)
      return fmt::format("cache version {} is newer than {}", version, kFeedCacheVersion);
    return std::nullopt;
  }
  // A file that opening has just created has both ids at 0 and no schema, and is accepted as a
  // cache yet to be built. With any table in it, the same zeros mean somebody else's database.
  if (id == 0 && version == 0 && empty)
    return std::nullopt;
  // The cast makes a negative id print as its 32 bits: -1 shows as 0xffffffff.
  return fmt::format("not a feed cache (application id 0x{:x})", static_cast<std::uint32_t>(id));
}

// zq_feed_fold(value): the folded text of a text value, NULL for any other value, which the match
// skips too.
std::expected<void, db::DbError> register_feed_fold(db::Connection& connection) {
  return db::create_function(connection, "zq_feed_fold", 1, db::FunctionFlags::Deterministic,
                             [](db::FunctionCall& call) {
                               if (!call.is_text(0)) {
                                 call.result_null();
                                 return;
                               }
                               call.result_text(search_index_text(*call.text(0)));
                             });
}

std::expected<db::Connection, db::DbError> make_new_cache(const std::filesystem::path& path) {
  db::Connection connection = TRY(db::Connection::open(path, db::OpenMode::ReadWriteCreate));
  // Configuring must come before the steps: the step that creates the search index already calls
  // zq_feed_fold.
  TRY(configure_feed_cache_connection(connection));
  TRY(apply_feed_cache_steps(connection));
  return connection;
}

} // namespace

std::string search_index_text(std::string_view text) {
  std::string folded = values::folded(text);
  // Each NUL becomes a space after the folding, so the indexed text holds no NUL and the words on
  // either side of one stay apart.
  std::ranges::replace(folded, '\0', ' ');
  return folded;
}

// SQLite keeps such functions per connection and not in the file, so every connection that writes
// posts needs this call; without it the triggers on feed_items fail, and the write with them.
std::expected<void, db::DbError> register_feed_cache_functions(db::Connection& connection) {
  TRY(library_db::register_feed_match(connection));
  return register_feed_fold(connection);
}

std::expected<void, db::DbError> configure_feed_cache_connection(db::Connection& connection) {
  // Set before the journal mode, because switching a file to WAL needs a lock that another
  // connection may hold.
  TRY(db::set_busy_timeout(connection, kBusyWait));
  TRY(db::query_value<std::string>(connection, "PRAGMA journal_mode = WAL"));
  TRY(connection.execute_batch("PRAGMA synchronous = NORMAL"));
  return register_feed_cache_functions(connection);
}

// Steps count from 1. Step 0 would wrap to a huge index, and at() throws for it as for a step past
// the end.
std::string_view feed_cache_step(int step) { return kSteps.at(static_cast<std::size_t>(step - 1)); }

std::expected<void, db::DbError> apply_feed_cache_steps(db::Connection& connection) {
  const auto version = TRY(db::pragma_value<std::int64_t>(connection, "user_version"));
  // Starts after the last step done: a file at version 4 begins with step 5, a new one at 0 with
  // step 1, and one already at kFeedCacheVersion skips the loop. A negative version counts as 0.
  for (std::int64_t step = std::max<std::int64_t>(version, 0) + 1; step <= kFeedCacheVersion; ++step) {
    auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Deferred));
    TRY(connection.execute_batch(feed_cache_step(static_cast<int>(step))));
    TRY(connection.execute_batch(fmt::format("PRAGMA application_id = {}", kFeedCacheApplicationId)));
    TRY(connection.execute_batch(fmt::format("PRAGMA user_version = {}", step)));
    TRY(transaction.commit());
  }
  return {};
}

std::expected<bool, db::DbError> feed_cache_is_empty(db::Connection& connection) {
  // Looks at the schema and not at rows: a database with one table and no rows in it is not empty.
  return db::query_value<bool>(connection, "SELECT NOT EXISTS (SELECT 1 FROM sqlite_schema)");
}

std::expected<db::Connection, std::string> open_feed_cache_file(const std::filesystem::path& path) {
  auto opened = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
  if (!opened)
    return std::unexpected(opened.error().message);
  db::Connection connection = std::move(*opened);
  // Before the checks: a file another connection holds for a moment is busy, not damaged.
  if (auto waited = db::set_busy_timeout(connection, kBusyWait); !waited)
    return std::unexpected(waited.error().message);
  // Runs before anything is configured, since the WAL switch and the steps write to the file, and
  // a foreign or newer database must be turned down unchanged.
  const auto refusal = refusal_of(connection);
  if (!refusal)
    return std::unexpected(refusal.error().message);
  // The outer layer says whether the checks could run, the inner one whether they found a reason
  // to refuse; the two stars reach that reason's text.
  if (*refusal)
    return std::unexpected(**refusal);
  if (auto configured = configure_feed_cache_connection(connection); !configured)
    return std::unexpected(configured.error().message);
  if (auto stepped = apply_feed_cache_steps(connection); !stepped)
    return std::unexpected(stepped.error().message);
  return connection;
}

// Tries the existing file first and, on any failure, starts over with a new one. moved_aside is
// set only when the old file was really kept under the aside name. An error is returned only when
// making the new cache fails as well.
std::expected<OpenedFeedCache, std::string> open_feed_cache(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kFeedCacheFileName;
  // The posts of the person's feeds tell what they read: the cache is theirs alone, also in a
  // folder an earlier build made readable by all.
  db::keep_database_private(path);
  auto opened = open_feed_cache_file(path);
  if (opened)
    return OpenedFeedCache{.connection = std::move(*opened), .moved_aside = std::nullopt};
  diag("The feed cache cannot be used ({}); making it again", opened.error());

  const std::filesystem::path aside = folder / kFeedCacheAsideName;
  // Side files left from an earlier set-aside must go first: SQLite finds a WAL by its name, and
  // an old one must not end up beside the file moved there next.
  remove_quietly(with_suffix(aside, "-wal"));
  remove_quietly(with_suffix(aside, "-shm"));
  std::optional<std::filesystem::path> moved_aside;
  if (rename_quietly(path, aside)) {
    // The WAL may hold committed changes not yet written into the main file, so it has to follow
    // that file under the matching name.
    rename_quietly(with_suffix(path, "-wal"), with_suffix(aside, "-wal"));
    rename_quietly(with_suffix(path, "-shm"), with_suffix(aside, "-shm"));
    moved_aside = aside;
  } else {
    // The file could not be moved, so it is deleted with its side files to clear the path, and
    // moved_aside stays empty.
    remove_quietly(with_suffix(path, "-wal"));
    remove_quietly(with_suffix(path, "-shm"));
    remove_quietly(path);
  }
  // Called again because the first call concerned the file that has now been moved or removed.
  db::keep_database_private(path);
  auto made = make_new_cache(path);
  if (!made)
    return std::unexpected(made.error().message);
  return OpenedFeedCache{.connection = std::move(*made), .moved_aside = std::move(moved_aside)};
}

std::expected<db::Connection, db::DbError> open_memory_feed_cache() {
  db::Connection connection = TRY(db::Connection::open_in_memory());
  // Only the functions are registered, not the full configuration, as WAL does not apply to a
  // database in memory.
  TRY(register_feed_cache_functions(connection));
  TRY(apply_feed_cache_steps(connection));
  return connection;
}

std::expected<void, db::DbError> empty_feed_cache(db::Connection& connection) {
  {
    auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Deferred));
    // feed_items_search needs no entry here: the delete trigger removes each post's row from it.
    // The tables, ids and version stay, so the cache remains usable afterwards.
    for (const std::string_view table : {"feed_items", "feed_seen", "feed_state"})
      TRY(connection.execute_batch(fmt::format("DELETE FROM {}", table)));
    TRY(transaction.commit());
  }
  // SQLite refuses VACUUM inside a transaction, which is why the deletes commit in a block of
  // their own first. It rebuilds the file so the freed pages are given back.
  return connection.execute_batch("VACUUM");
}

std::expected<void, std::string> restore_feed_cache_from_file(FeedCache& cache, const std::filesystem::path& path) {
  {
    // Opening the file this way refuses a damaged or foreign one before the live cache is touched,
    // and also upgrades an older one on disk, so what is copied has the current schema. The inner
    // scope ends this connection before the file is opened again.
    auto checked = open_feed_cache_file(path);
    if (!checked)
      return std::unexpected(checked.error());
  }
  auto source = db::Connection::open(path, db::OpenMode::ReadWrite);
  if (!source)
    return std::unexpected(source.error().message);
  // The lock is held until the function returns, so nobody else who takes it sees the cache half
  // copied.
  auto live = cache.connection.lock();
  if (!live)
    return std::unexpected(std::string(PoisonedLock::message));
  // A step that finds the cache busy is tried again a little later, three steps in all.
  auto copied = db::copy_database_online(**live, *source, 3, std::chrono::milliseconds(100), "database is locked");
  if (!copied)
    return std::unexpected(copied.error().message);
  return {};
}

} // namespace tessalytack::feeds
