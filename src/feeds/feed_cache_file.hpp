// The feed cache: a second SQLite file, feeds.db beside the library file, holding what was
// fetched from the followed feeds. Nothing the person made lives there, so a file that fails its
// checks is set aside as feeds.damaged.db and made again, and a run in which no file can be made
// keeps the cache in memory. One connection behind one lock serves the whole program. The file
// functions run on the blocking pool or the library-open thread, never with the library lock held.
#pragma once

#include "base/guarded.hpp"
#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::feeds {

// "ZQFC" read as a big-endian 32-bit number.
inline constexpr std::int32_t kFeedCacheApplicationId = 0x5A514643;
inline constexpr int kFeedCacheVersion = 6;
inline constexpr std::string_view kFeedCacheFileName = "feeds.db";
inline constexpr std::string_view kFeedCacheAsideName = "feeds.damaged.db";

// The file checked (integrity, application id, version), configured and brought to the current
// schema; or why it cannot be used: SQLite's message, "damaged: …", "not a feed cache (…)" or
// "cache version N is newer than 6".
[[nodiscard]] std::expected<db::Connection, std::string> open_feed_cache_file(const std::filesystem::path& path);

struct OpenedFeedCache {
  db::Connection connection;
  // Where an unusable file was moved; none when the file was used or had to be deleted.
  std::optional<std::filesystem::path> moved_aside;
};

// feeds.db in `folder`, set aside and made again when it cannot be used (with one line on
// standard error); fails only when no new file can be made there either.
[[nodiscard]] std::expected<OpenedFeedCache, std::string> open_feed_cache(const std::filesystem::path& folder);

[[nodiscard]] std::expected<db::Connection, db::DbError> open_memory_feed_cache();

// Busy time-out, write-ahead log, synchronous NORMAL and the cache's SQL functions.
[[nodiscard]] std::expected<void, db::DbError> configure_feed_cache_connection(db::Connection& connection);

// zq_feed_match and zq_feed_fold, which the search index's triggers call on every write of a post.
[[nodiscard]] std::expected<void, db::DbError> register_feed_cache_functions(db::Connection& connection);

// A title or excerpt as the search index holds it: the match fold, with NUL characters as spaces,
// since the trigram index would stop reading a text at its first NUL.
[[nodiscard]] std::string search_index_text(std::string_view text);

// The text of schema step 1 to 6, each bringing the cache from the version before it.
[[nodiscard]] std::string_view feed_cache_step(int step);

// Runs the schema steps after the file's version, each in its own transaction.
[[nodiscard]] std::expected<void, db::DbError> apply_feed_cache_steps(db::Connection& connection);

// The database holds no schema object at all.
[[nodiscard]] std::expected<bool, db::DbError> feed_cache_is_empty(db::Connection& connection);

// Every post, remembered key and feed state gone, and the space given back. A failed VACUUM is
// reported although the rows stay deleted.
[[nodiscard]] std::expected<void, db::DbError> empty_feed_cache(db::Connection& connection);

// The program's one feed cache: the path of feeds.db (also when the cache is in memory) and the
// connection behind its lock. Shared by every task for the rest of the run.
struct FeedCache {
  FeedCache(std::filesystem::path file, db::Connection opened) : path(std::move(file)), connection(std::move(opened)) {}

  std::filesystem::path path;
  Guarded<db::Connection> connection;
};

// Where the program keeps its feed cache once made. The first cache installed stays for the
// run. Any thread.
class FeedCacheSlot {
public:
  [[nodiscard]] std::shared_ptr<FeedCache> current() const {
    const std::lock_guard lock(mutex_);
    return cache_;
  }
  // False, leaving the slot as it was, when a cache is already installed.
  bool install_first(std::shared_ptr<FeedCache> cache) {
    const std::lock_guard lock(mutex_);
    if (cache_)
      return false;
    cache_ = std::move(cache);
    return true;
  }

private:
  mutable std::mutex mutex_;
  std::shared_ptr<FeedCache> cache_; // guarded by mutex_
};

// Copies another cache file (checked and brought to the current schema in place first) over the
// live cache, under its lock.
[[nodiscard]] std::expected<void, std::string> restore_feed_cache_from_file(FeedCache& cache,
                                                                            const std::filesystem::path& path);

} // namespace tessalytack::feeds
