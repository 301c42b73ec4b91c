/*
 * Works out when a feed is fetched next and keeps that plan in the cache's feed_state table. The
 * next_fetch functions start from the refresh interval, stretch it by what the feed or server asks
 * or by past failures, and vary it by a random factor, without touching the database. The record
 * functions store one outcome each, load_feed_states reads the rows back, and reschedule_feeds
 * pulls stored plans earlier to suit an interval.
 */
#include "feeds/feed_schedule.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "feeds/feed_store.hpp"
#include "values/rfc3339.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace tessalytack::feeds {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// No plan reaches further than this, so that adding a delay to now never overflows the clock.
constexpr std::int64_t kFarthestDelayMs = std::int64_t{100} * 366 * 86'400'000;

// A setting of 0 still needs a plan after a fetch, so it takes the default interval. The product
// is made in 64 bits, as a large 32-bit count of minutes times 60 would not fit in 32.
std::int64_t interval_secs(std::uint32_t interval_minutes) {
  return std::int64_t{interval_minutes == 0 ? kDefaultIntervalMinutes : interval_minutes} * 60;
}

// Varies a delay by up to a tenth either way, so that feeds fetched together do not all fall due
// together again: 1800 seconds become 1620 at x = -1 and 1980 at x = 1.
double spread(double x) { return 1.0 + 0.1 * std::clamp(x, -1.0, 1.0); }

// Whole milliseconds of delay_ms × the spread, truncated toward zero.
std::int64_t spread_ms(long double delay_ms, double x) {
  const long double product = delay_ms * static_cast<long double>(spread(x));
  // Casting a floating value outside the integer's range is undefined, so large products stop at
  // the maximum here, and after() then shortens them further.
  if (product >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::trunc(product));
}

values::UtcTime after(values::UtcTime now, std::int64_t delay_ms) {
  return now + milliseconds(std::min(delay_ms, kFarthestDelayMs));
}

values::UtcTime apply_delay(values::UtcTime now, std::int64_t delay_secs, double x) {
  return after(now, spread_ms(static_cast<long double>(delay_secs) * 1000, x));
}

std::optional<values::UtcTime> time_of(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  return values::parse_rfc3339(*text);
}

// The column is read back as a signed 64-bit number, so larger values are clamped instead of
// turning negative, which load_feed_states would drop.
std::optional<std::int64_t> signed_max_age(std::optional<std::uint64_t> max_age) {
  if (!max_age)
    return std::nullopt;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(*max_age, std::numeric_limits<std::int64_t>::max()));
}

} // namespace

// Each hint can only lengthen the interval. With 30 minutes, a ttl of 60 minutes and a max-age of
// 600 seconds, base goes 1800, 3600, 3600, provided kDayCapSecs is no lower. The cap bounds the
// hints alone, so a longer interval stays whole, and the spread comes last and may pass the cap by
// a tenth.
values::UtcTime next_fetch_after_success(values::UtcTime now, std::uint32_t interval_minutes,
                                         std::optional<std::uint32_t> ttl_minutes,
                                         std::optional<std::int64_t> max_age_secs, double x,
                                         std::optional<values::UtcTime> newest_post) {
  std::int64_t base = interval_secs(interval_minutes);
  if (ttl_minutes)
    base = std::max(base, std::min(std::int64_t{*ttl_minutes} * 60, kDayCapSecs));
  if (max_age_secs && *max_age_secs >= 0)
    base = std::max(base, std::min(*max_age_secs, kDayCapSecs));
  if (newest_post && now - *newest_post > seconds(kOldFeedAgeSecs))
    base = std::max(base, kOldFeedFloorSecs);
  return apply_delay(now, base, x);
}

values::UtcTime next_fetch_after_failure(values::UtcTime now, std::uint32_t interval_minutes, std::uint32_t failures,
                                         std::optional<values::UtcTime> failing_since, double x) {
  std::int64_t delay = kDayCapSecs;
  // Once the failures have lasted kLongFailureSecs, their count no longer matters and the delay
  // stays at the day cap. Without a start time the doubling applies.
  if (!failing_since || now - *failing_since < seconds(kLongFailureSecs)) {
    // No failures give the plain interval; 2 failures at 30 minutes give 1800 << 2 = 7200 seconds,
    // if the caps allow it. The exponent is bounded before the shift, because shifting by 64 or
    // more is undefined.
    const std::uint32_t doublings = std::min(failures, kBackOffExponentCap);
    // At most 2^32 minutes × 60 × 2^16, which a signed 64-bit number holds.
    delay = std::min(interval_secs(interval_minutes) << doublings, kDayCapSecs);
  }
  return apply_delay(now, delay, x);
}

values::UtcTime next_fetch_not_before(values::UtcTime now, std::uint32_t interval_minutes,
                                      std::uint64_t server_delay_secs, double x) {
  const std::int64_t interval_ms = spread_ms(static_cast<long double>(interval_secs(interval_minutes)) * 1000, x);
  const std::int64_t server_ms = std::min<std::int64_t>(
      static_cast<std::int64_t>(std::min<std::uint64_t>(server_delay_secs, kDayCapSecs)) * 1000, kDayCapSecs * 1000);
  // The server's delay carries no spread, so up to its cap the fetch is not planned earlier than
  // asked. At 30 minutes, x = 1 and a server delay of 3600 seconds, 1,980,000 meets 3,600,000 ms
  // and the hour wins.
  return after(now, std::max(interval_ms, server_ms));
}

double jitter_from_bytes(const std::array<std::uint8_t, 16>& bytes) {
  // The 128-bit big-endian number modulo 2001, one byte at a time.
  unsigned remainder = 0;
  // Reducing after each byte gives the same remainder as dividing the whole number, and keeps the
  // intermediate value at most 2000 * 256 + 255, well inside an unsigned.
  for (const std::uint8_t byte : bytes)
    remainder = (remainder * 256 + byte) % 2001;
  // Remainders 0 to 2000 map to -1.0 to 1.0 in steps of 0.001; 1500 gives 0.5.
  return static_cast<double>(remainder) / 1000.0 - 1.0;
}

double draw_jitter() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    // getrandom may answer fewer bytes than asked, or -1 when a signal interrupts it; filled then
    // counts only what arrived and the loop asks for the rest.
    if (got > 0)
      filled += static_cast<std::size_t>(got);
  }
  // A version-4 UUID: version 4, variant 10.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return jitter_from_bytes(bytes);
}

std::expected<std::map<std::string, FeedState>, db::DbError> load_feed_states(db::Connection& cache) {
  auto rows = TRY(db::query_rows(
      cache,
      "SELECT feed_uid, etag, last_modified, fetched_at, succeeded_at, next_fetch_at, failures, failing_since, "
      "last_error,\n"
      "            ttl_minutes, max_age_secs\n"
      "         FROM feed_state",
      [](const db::Row& row) -> std::expected<std::pair<std::string, FeedState>, db::DbError> {
        FeedState state{.etag = TRY(row.get<std::optional<std::string>>(1)),
                        .last_modified = TRY(row.get<std::optional<std::string>>(2)),
                        .fetched_at = time_of(TRY(row.get<std::optional<std::string>>(3))),
                        .succeeded_at = time_of(TRY(row.get<std::optional<std::string>>(4))),
                        .next_fetch_at = time_of(TRY(row.get<std::optional<std::string>>(5))),
                        .failures = TRY(row.get<std::uint32_t>(6)),
                        .failing_since = time_of(TRY(row.get<std::optional<std::string>>(7))),
                        .last_error = TRY(row.get<std::optional<std::string>>(8)),
                        .ttl_minutes = TRY(row.get<std::optional<std::uint32_t>>(9)),
                        .max_age_secs = TRY(row.get<std::optional<std::int64_t>>(10))};
        if (state.max_age_secs && *state.max_age_secs < 0)
          state.max_age_secs.reset();
        return std::pair{TRY(row.get<std::string>(0)), std::move(state)};
      }));
  std::map<std::string, FeedState> states;
  for (auto& [uid, state] : rows)
    states.insert_or_assign(std::move(uid), std::move(state));
  return states;
}

// A database error is answered like a feed without dated posts, so in reschedule_feeds it only
// costs the floor for old feeds and does not stop the pass.
std::optional<values::UtcTime> latest_published_at(db::Connection& cache, std::string_view feed_uid) {
  auto newest = db::query_value<std::optional<std::string>>(
      cache, "SELECT max(published_at) FROM feed_items WHERE feed_uid = ?1", feed_uid);
  if (!newest)
    return std::nullopt;
  return time_of(*newest);
}

std::expected<void, db::DbError> record_fetch_success(db::Connection& cache, std::string_view feed_uid,
                                                      const FetchSuccess& success) {
  // Without a NewTtl the stored ttl is kept, a NewTtl with minutes replaces it, and one without
  // minutes clears it. The flag in ?8 is needed because a NULL in ?7 could mean either keeping or
  // clearing.
  const auto* new_ttl = std::get_if<NewTtl>(&success.ttl);
  const std::optional<std::uint32_t> ttl = new_ttl ? new_ttl->minutes : std::nullopt;
  TRY(db::execute(
      cache,
      "INSERT INTO feed_state (feed_uid, etag, last_modified, fetched_at, succeeded_at, next_fetch_at, failures, "
      "failing_since, last_error, moved_to, ttl_minutes, max_age_secs)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?4, ?5, 0, NULL, NULL, ?6, ?7, ?9)\n"
      "         ON CONFLICT (feed_uid) DO UPDATE SET etag = excluded.etag, last_modified = excluded.last_modified,\n"
      "             fetched_at = excluded.fetched_at, succeeded_at = excluded.succeeded_at, next_fetch_at = "
      "excluded.next_fetch_at,\n"
      "             failures = 0, failing_since = NULL, last_error = NULL, moved_to = excluded.moved_to,\n"
      "             ttl_minutes = CASE WHEN ?8 THEN excluded.ttl_minutes ELSE ttl_minutes END,\n"
      "             max_age_secs = excluded.max_age_secs",
      feed_uid, success.etag, success.last_modified, values::format_timestamp(success.fetched_at),
      values::format_timestamp(success.next_fetch_at), success.moved_to, ttl, new_ttl != nullptr,
      signed_max_age(success.max_age_secs)));
  return {};
}

std::expected<void, db::DbError> record_fetch_failure(db::Connection& cache, std::string_view feed_uid,
                                                      values::UtcTime fetched_at, values::UtcTime next_fetch_at,
                                                      std::string_view code) {
  // The update reads the row's old values, so failures counts up while failing_since stays at the
  // first failure of the series. The etag, succeeded_at and ttl_minutes are not touched and still
  // describe the last good fetch.
  TRY(db::execute(cache,
                  "INSERT INTO feed_state (feed_uid, fetched_at, next_fetch_at, failures, failing_since, last_error)\n"
                  "         VALUES (?1, ?2, ?3, 1, ?2, ?4)\n"
                  "         ON CONFLICT (feed_uid) DO UPDATE SET fetched_at = excluded.fetched_at, next_fetch_at = "
                  "excluded.next_fetch_at,\n"
                  "             failures = failures + 1, failing_since = COALESCE(failing_since, "
                  "excluded.failing_since), last_error = excluded.last_error",
                  feed_uid, values::format_timestamp(fetched_at), values::format_timestamp(next_fetch_at), code));
  return {};
}

// Leaves failures, failing_since and fetched_at alone, so time without a connection neither
// lengthens the back-off nor counts as a fetch.
std::expected<void, db::DbError> record_fetch_offline(db::Connection& cache, std::string_view feed_uid,
                                                      values::UtcTime now) {
  TRY(db::execute(cache,
                  "INSERT INTO feed_state (feed_uid, next_fetch_at, last_error) VALUES (?1, ?2, 'offline')\n"
                  "         ON CONFLICT (feed_uid) DO UPDATE SET next_fetch_at = excluded.next_fetch_at, last_error = "
                  "'offline'",
                  feed_uid, values::format_timestamp(now + kOfflineDelay)));
  return {};
}

// A NULL next_fetch_at stands for no planned time, and reschedule_feeds passes over rows without
// one.
std::expected<void, db::DbError> record_feed_gone(db::Connection& cache, std::string_view feed_uid,
                                                  values::UtcTime fetched_at) {
  TRY(db::execute(cache,
                  "INSERT INTO feed_state (feed_uid, fetched_at, next_fetch_at, last_error) VALUES (?1, ?2, NULL, "
                  "'gone')\n"
                  "         ON CONFLICT (feed_uid) DO UPDATE SET fetched_at = excluded.fetched_at, next_fetch_at = "
                  "NULL, last_error = 'gone'",
                  feed_uid, values::format_timestamp(fetched_at)));
  return {};
}

std::expected<std::uint64_t, db::DbError> reschedule_feeds(db::Connection& cache, values::UtcTime now,
                                                           std::uint32_t interval_minutes) {
  if (interval_minutes == 0)
    return 0;
  // Failing, offline and gone feeds keep their times.
  const std::vector<FeedSchedule> rows = TRY(healthy_feed_schedules(cache));
  auto transaction = TRY(db::Transaction::begin(cache, db::TransactionBehavior::Immediate));
  std::uint64_t moved = 0;
  for (const FeedSchedule& row : rows) {
    const std::optional<values::UtcTime> planned = time_of(row.next_fetch_at);
    if (!planned)
      continue;
    std::optional<std::int64_t> max_age = row.max_age_secs;
    if (max_age && *max_age < 0)
      max_age.reset();
    const values::UtcTime candidate = next_fetch_after_success(now, interval_minutes, row.ttl_minutes, max_age,
                                                               draw_jitter(), latest_published_at(cache, row.feed_uid));
    // Plans only move earlier. With a new interval of 30 minutes, a feed due in 4 hours that has
    // no longer hints moves to between 27 and 33 minutes from now; a longer interval takes effect
    // only when the next fetch is recorded.
    if (candidate >= *planned)
      continue;
    TRY(db::execute(cache, "UPDATE feed_state SET next_fetch_at = ?1 WHERE feed_uid = ?2",
                    values::format_timestamp(candidate), row.feed_uid));
    ++moved;
  }
  TRY(transaction.commit());
  return moved;
}

} // namespace tessalytack::feeds
