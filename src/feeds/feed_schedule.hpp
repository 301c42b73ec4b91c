// When each followed feed is fetched again: the three delay rules (after a success, after a
// failure, after a server asked to wait), the random spread every delay but the offline one
// gets, and the fetch-state columns of the cache's feed_state that the rules rest on. The rules
// are pure; the statements run with the feed cache lock held by their caller.
#pragma once

#include "db/connection.hpp"
#include "values/timestamp.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::feeds {

inline constexpr std::uint32_t kDefaultIntervalMinutes = 60;
inline constexpr std::int64_t kDayCapSecs = 86'400;
inline constexpr std::int64_t kOldFeedFloorSecs = 43'200;
inline constexpr std::int64_t kOldFeedAgeSecs = 2'592'000;
inline constexpr std::int64_t kLongFailureSecs = 604'800;
inline constexpr std::uint32_t kBackOffExponentCap = 16;
inline constexpr std::chrono::seconds kOfflineDelay{300};

// The fetch state of one feed as its feed_state row holds it; a time text that does not parse
// reads as absent.
struct FeedState {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  std::optional<values::UtcTime> fetched_at{};
  std::optional<values::UtcTime> succeeded_at{};
  std::optional<values::UtcTime> next_fetch_at{};
  std::uint32_t failures = 0;
  std::optional<values::UtcTime> failing_since{};
  std::optional<std::string> last_error{};
  std::optional<std::uint32_t> ttl_minutes{};
  // A negative stored value reads as absent.
  std::optional<std::int64_t> max_age_secs{};
  friend bool operator==(const FeedState&, const FeedState&) = default;
};

// The rules take x from draw_jitter (clamped to [-1, 1] again) and spread the delay by
// 1 + 0.1 × x. An interval of 0 (fetch only on request) plans with 60 minutes.

// The interval is a floor: the feed's ttl and the server's max-age may lengthen the wait up to a
// day; a feed whose newest post is more than 30 days old waits at least 12 hours.
[[nodiscard]] values::UtcTime next_fetch_after_success(values::UtcTime now, std::uint32_t interval_minutes,
                                                       std::optional<std::uint32_t> ttl_minutes,
                                                       std::optional<std::int64_t> max_age_secs, double x,
                                                       std::optional<values::UtcTime> newest_post);

// Doubles the interval per failure (the count includes the one being recorded) up to a day; a
// day once the feed has failed for a week.
[[nodiscard]] values::UtcTime next_fetch_after_failure(values::UtcTime now, std::uint32_t interval_minutes,
                                                       std::uint32_t failures,
                                                       std::optional<values::UtcTime> failing_since, double x);

// The later of the spread interval and the server's own delay (at most a day, not spread).
[[nodiscard]] values::UtcTime next_fetch_not_before(values::UtcTime now, std::uint32_t interval_minutes,
                                                    std::uint64_t server_delay_secs, double x);

// One of the 2001 values -1, -0.999, …, 1, evenly, from a fresh random version-4 UUID.
[[nodiscard]] double draw_jitter();
// The same from the UUID's 16 bytes.
[[nodiscard]] double jitter_from_bytes(const std::array<std::uint8_t, 16>& bytes);

[[nodiscard]] std::expected<std::map<std::string, FeedState>, db::DbError> load_feed_states(db::Connection& cache);

// The newest stored publication time of the feed's posts; none also when it cannot be read.
[[nodiscard]] std::optional<values::UtcTime> latest_published_at(db::Connection& cache, std::string_view feed_uid);

// What a success does to the stored ttl: a new document replaces it (also with none), a
// not-modified answer keeps it.
struct KeepStoredTtl {};
struct NewTtl {
  std::optional<std::uint32_t> minutes{};
};

struct FetchSuccess {
  std::optional<std::string> etag{};
  std::optional<std::string> last_modified{};
  values::UtcTime fetched_at{};
  values::UtcTime next_fetch_at{};
  std::optional<std::string> moved_to{};
  std::variant<KeepStoredTtl, NewTtl> ttl{KeepStoredTtl{}};
  std::optional<std::uint64_t> max_age_secs{};
};

// Clears the failure columns, writes moved_to (clearing it when none) and the validators.
[[nodiscard]] std::expected<void, db::DbError> record_fetch_success(db::Connection& cache, std::string_view feed_uid,
                                                                    const FetchSuccess& success);
[[nodiscard]] std::expected<void, db::DbError> record_fetch_failure(db::Connection& cache, std::string_view feed_uid,
                                                                    values::UtcTime fetched_at,
                                                                    values::UtcTime next_fetch_at,
                                                                    std::string_view code);
// Next try exactly five minutes from now; the failure count and times stay.
[[nodiscard]] std::expected<void, db::DbError> record_fetch_offline(db::Connection& cache, std::string_view feed_uid,
                                                                    values::UtcTime now);
// No next fetch time: only a run for this one feed fetches it again.
[[nodiscard]] std::expected<void, db::DbError> record_feed_gone(db::Connection& cache, std::string_view feed_uid,
                                                                values::UtcTime fetched_at);

// After the interval setting changed: moves forward the next fetch of each healthy feed whose
// new plan is earlier, in one transaction; a longer interval moves none. Answers how many moved.
[[nodiscard]] std::expected<std::uint64_t, db::DbError> reschedule_feeds(db::Connection& cache, values::UtcTime now,
                                                                         std::uint32_t interval_minutes);

} // namespace tessalytack::feeds
