// What the feed cache holds and the shared operations on it: opening and installing the cache at
// start-up, storing a fetched document (a dropped post does not come back while its key is
// remembered; a first fetch stores only the 20 newest posts, those older than a week as read),
// the sweep that keeps the cache bounded, forgetting one feed, seeding titles, and the counts and
// health of the feed list. Every operation that takes a connection runs with the feed cache lock
// held by its caller, on the blocking pool or the library-open thread.
#pragma once

#include "db/connection.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_records.hpp"
#include "feeds/parse.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::library_db {
class DbState;
}

namespace tessalytack::feeds {

inline constexpr std::chrono::seconds kSeenKeyLife{7'776'000};
inline constexpr std::chrono::seconds kOldPostAge{604'800};
inline constexpr std::chrono::seconds kPostLife{2'592'000};
inline constexpr std::int64_t kPostsKeptPerFeed = 500;
inline constexpr std::size_t kFirstFetchPosts = 20;

// Opens feeds.db in the library folder (set aside and made again when unusable; in memory when
// no file can be made), sweeps away what no followed feed of `library` needs, and installs it in
// `slot`; the sweep takes `now` as the current time. When a cache is already installed (the
// library was opened again), nothing is opened, so the file under the live connection is never
// moved or deleted.
void start_feed_cache(FeedCacheSlot& slot, const std::shared_ptr<library_db::DbState>& library,
                      const std::filesystem::path& folder, values::UtcTime now);

// The ids of the posts inserted, in order. fetched_at is the fetch's timestamp text.
[[nodiscard]] std::expected<std::vector<std::int64_t>, db::DbError> store_fetched_feed(db::Connection& cache,
                                                                                       std::string_view feed_uid,
                                                                                       const ParsedFeed& feed,
                                                                                       const std::string& fetched_at);

struct SweepCounts {
  std::int64_t old_posts = 0;
  std::int64_t excess_posts = 0;
  // Rows of feeds no longer followed, over the three tables.
  std::int64_t forgotten_rows = 0;
  bool vacuumed = false;
  friend bool operator==(const SweepCounts&, const SweepCounts&) = default;
};

[[nodiscard]] std::expected<SweepCounts, db::DbError>
sweep_feed_cache(db::Connection& cache, const std::vector<std::string>& followed, values::UtcTime now);

// The uid of every followed feed; the library lock is held by the caller.
[[nodiscard]] std::expected<std::vector<std::string>, db::DbError> collect_feed_uids(db::Connection& library);

// A seeded title never replaces one already known; a fetched title replaces a seeded one.
[[nodiscard]] std::expected<void, db::DbError>
set_feed_title_if_missing(db::Connection& cache, const std::vector<std::pair<std::string, std::string>>& titles);

// Whether any of the feeds has no fetch state yet.
[[nodiscard]] std::expected<bool, db::DbError> feeds_not_fetched_yet(db::Connection& cache,
                                                                     const std::vector<std::string>& feed_uids);

// Takes the cache lock itself; a missing cache or a poisoned lock does nothing, a failure goes to
// standard error.
void forget_feed_posts(FeedCache* cache, std::string_view feed_uid);

[[nodiscard]] std::expected<void, db::DbError> delete_feed_rows(db::Connection& cache, std::string_view feed_uid);

// The facts of a feed_state row that its health comes from.
struct FeedStateFacts {
  std::optional<std::string> last_error{};
  std::optional<std::string> moved_to{};
  std::int64_t failures = 0;
  std::optional<std::string> failing_since{};
  std::optional<std::string> fetched_at{};
};

[[nodiscard]] FeedHealth feed_health(const FeedStateFacts& facts, values::UtcTime now);

// Fills the cache fields of each feed in place, keeping the order; a feed the cache does not know
// keeps its fields as they came.
[[nodiscard]] std::expected<void, db::DbError> feed_summaries(db::Connection& cache, std::vector<FeedSummary>& feeds,
                                                              values::UtcTime now);

[[nodiscard]] std::expected<std::optional<std::string>, db::DbError> feed_title_in_cache(db::Connection& cache,
                                                                                         std::string_view feed_uid);

// Every picture address the cached posts and feed icons still use, for the picture cache's sweep.
[[nodiscard]] std::expected<std::vector<std::string>, db::DbError> feed_pictures_in_use(db::Connection& cache);

// The fetch plan of a feed whose last fetch succeeded.
struct FeedSchedule {
  std::string feed_uid{};
  std::optional<std::string> next_fetch_at{};
  std::optional<std::uint32_t> ttl_minutes{};
  std::optional<std::int64_t> max_age_secs{};
  friend bool operator==(const FeedSchedule&, const FeedSchedule&) = default;
};

// The feeds without failures, in no particular order.
[[nodiscard]] std::expected<std::vector<FeedSchedule>, db::DbError> healthy_feed_schedules(db::Connection& cache);

[[nodiscard]] std::expected<void, db::DbError> set_next_fetch_at(db::Connection& cache, std::string_view feed_uid,
                                                                 const std::string& next_fetch_at);

} // namespace tessalytack::feeds
