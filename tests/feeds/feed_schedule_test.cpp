// The delay rules on a fixed clock and the fetch-state statements on a real cache file: the base,
// the hints and their day cap, the old-feed floor, the back-off, the server's delay, the spread,
// what each record statement leaves in feed_state, and moving plans forward for a shorter interval.
#include "feeds/feed_schedule.hpp"

#include "db/rows.hpp"
#include "feeds/feed_cache_file.hpp"

#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace tessalytack::feeds {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

const values::UtcTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 5 / 4} + 9h;

// Whole seconds only: duration_cast drops a fraction, so a plan that is off by a few milliseconds
// still passes here. The millisecond check below subtracts kNow itself instead.
seconds waited(values::UtcTime next) { return std::chrono::duration_cast<seconds>(next - kNow); }

// Interval and ttl are in minutes, max_age is in seconds: 60 gives 3600s, and a max_age of 600 is
// shorter and changes nothing. The longest of the interval and the hints wins.
TEST(DelayRules, AfterASuccessTheIntervalIsAFloorThatHintsLengthenByAtMostADay) {
  struct Case {
    std::uint32_t interval;
    std::optional<std::uint32_t> ttl;
    std::optional<std::int64_t> max_age;
    std::optional<values::UtcTime> newest;
    seconds wait;
  };
  // The last three rows fix the old-feed floor of 12 hours. A newest post exactly 30 days old does
  // not bring it in, one second more does, and an interval of 1440 minutes already exceeds it and
  // stays at 86400s.
  const Case cases[] = {
      {60, {}, {}, {}, 3600s},
      {0, {}, {}, {}, 3600s}, // only on request: planned as an hour
      {5, {}, {}, {}, 300s},
      {60, 1u, {}, {}, 3600s}, // a shorter ttl does not shorten the wait
      {60, 120u, {}, {}, 7200s},
      {60, 2000u, {}, {}, 86400s}, // 2,000 minutes are capped at a day
      {60, {}, 90000, {}, 86400s}, // so is a max-age of 90,000 s
      {60, {}, 600, {}, 3600s},
      {60, {}, -5, {}, 3600s}, // a negative max-age counts as none
      {60, {}, {}, kNow - std::chrono::days{30}, 3600s},
      {60, {}, {}, kNow - std::chrono::days{30} - 1s, 43200s},
      {1440, {}, {}, kNow - std::chrono::days{90}, 86400s},
  };
  // The 0 before c.newest is the spread; without any spread the waits are exact and can be
  // compared for equality.
  for (const Case& c : cases)
    EXPECT_EQ(waited(next_fetch_after_success(kNow, c.interval, c.ttl, c.max_age, 0, c.newest)), c.wait)
        << c.interval << " " << c.ttl.value_or(0) << " " << c.max_age.value_or(0);
}

TEST(DelayRules, FailuresBackOffUpToADayAndADayAfterAWeekOfFailing) {
  struct Case {
    std::uint32_t interval;
    std::uint32_t failures;
    std::optional<values::UtcTime> since;
    seconds wait;
  };
  // The wait is the interval doubled once per failure and capped at a day: 5 minutes after 8
  // failures is 300 × 256 = 76800s, after 9 it would be 153600s and is cut to 86400s. Failing for
  // exactly 7 days gives 24h even at the first failure; one second less still gives 2h.
  const Case cases[] = {
      {60, 1, {}, 2h},
      {60, 2, {}, 4h},
      {60, 3, {}, 8h},
      {60, 4, {}, 16h},
      {60, 5, {}, 24h},
      {60, 40, {}, 24h},
      {0, 1, {}, 2h},
      {5, 8, {}, 76800s},
      {5, 9, {}, 24h},
      {4'294'967'295u, 100, {}, 24h}, // the largest interval and count do not overflow
      {60, 1, kNow - std::chrono::days{7} + 1s, 2h},
      {60, 1, kNow - std::chrono::days{7}, 24h},
  };
  for (const Case& c : cases)
    EXPECT_EQ(waited(next_fetch_after_failure(kNow, c.interval, c.failures, c.since, 0)), c.wait)
        << c.interval << " " << c.failures;
}

// The third argument is the server's delay in seconds, the last one the spread. When the interval
// wins it is spread as usual, 3600s × 1.1 = 3960s. When the server's delay wins, x = 1 leaves it
// at 7200s. Three days are cut to one.
TEST(DelayRules, AServerDelayIsKeptUnspreadWhenItIsLongerThanTheInterval) {
  EXPECT_EQ(waited(next_fetch_not_before(kNow, 60, 10, 0)), 3600s);
  EXPECT_EQ(waited(next_fetch_not_before(kNow, 60, 7200, 1)), 7200s);
  EXPECT_EQ(waited(next_fetch_not_before(kNow, 60, 3 * 86400, 0)), 86400s);
  EXPECT_EQ(waited(next_fetch_not_before(kNow, 60, 10, 1)), 3960s);
  EXPECT_EQ(waited(next_fetch_not_before(kNow, 0, 10, -1)), 3240s);
}

TEST(DelayRules, TheSpreadStaysWithinATenthAndIsTruncatedToMilliseconds) {
  EXPECT_EQ(waited(next_fetch_after_success(kNow, 60, {}, {}, -1, {})), 3240s);
  EXPECT_EQ(waited(next_fetch_after_success(kNow, 60, {}, {}, 1, {})), 3960s);
  // x outside [-1, 1] is clamped.
  EXPECT_EQ(waited(next_fetch_after_success(kNow, 60, {}, {}, 7, {})), 3960s);
  EXPECT_EQ(waited(next_fetch_after_failure(kNow, 60, 1, {}, -3)), 6480s);
  // 300s × (1 + 0.1 × 0.0013) is 300.039s. Floating point may land just below that, and truncation
  // then gives 300,038 ms, so both values pass, but nothing finer than a millisecond may remain.
  const auto odd = next_fetch_after_success(kNow, 5, {}, {}, 0.0013, {}) - kNow;
  EXPECT_EQ(odd % 1ms, 0ms);
  EXPECT_GE(odd, 300'038ms);
  EXPECT_LE(odd, 300'039ms);
  for (int i = 0; i < 2000; ++i) {
    const double x = draw_jitter();
    ASSERT_GE(x, -1.0);
    ASSERT_LE(x, 1.0);
    const auto wait = next_fetch_after_success(kNow, 60, {}, {}, x, {}) - kNow;
    ASSERT_GE(wait, 3240s);
    ASSERT_LE(wait, 3960s);
  }
}

// The 16 bytes are read as one big-endian number n, and the jitter is (n mod 2001 − 1000) / 1000,
// which can reach both −1 and 1. With 200 in the last byte that is (200 − 1000) / 1000 = −0.8.
TEST(DelayRules, TheJitterIsTheUuidModulo2001) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_DOUBLE_EQ(jitter_from_bytes(bytes), -1.0);
  bytes[15] = 200;
  EXPECT_NEAR(jitter_from_bytes(bytes), -0.8, 1e-12);
  // 2001 itself is 0 again; 2000 is the top value.
  bytes[14] = 0x07, bytes[15] = 0xD1;
  EXPECT_DOUBLE_EQ(jitter_from_bytes(bytes), -1.0);
  bytes[15] = 0xD0;
  EXPECT_DOUBLE_EQ(jitter_from_bytes(bytes), 1.0);
  bytes.fill(0xFF); // 2^128 - 1 = 2001 × q + 633
  EXPECT_NEAR(jitter_from_bytes(bytes), -0.367, 1e-12);
}

class FetchState : public ::testing::Test {
protected:
  // Keep dir above cache: the connection needs the path when it is initialised, and members are
  // destroyed in reverse order, so it closes before dir goes.
  testing::TempDir dir;
  db::Connection cache = std::move(open_feed_cache(dir.path())->connection);

  FeedState state_of(const std::string& uid) {
    auto states = load_feed_states(cache);
    EXPECT_TRUE(states);
    return states->at(uid);
  }
  // Read with SQL because the whole-state comparison below passes without naming moved_to,
  // although the column is filled then.
  std::optional<std::string> moved_to(const std::string& uid) {
    return *db::query_value<std::optional<std::string>>(cache, "SELECT moved_to FROM feed_state WHERE feed_uid = ?1",
                                                        uid);
  }
};

// The steps build on one another: each record call starts from the row the previous one left, so
// their order matters.
TEST_F(FetchState, SuccessFailureOfflineAndGoneMoveTheColumnsAsPlanned) {
  ASSERT_TRUE(record_fetch_failure(cache, "f", kNow, kNow + 2h, "timeout"));
  ASSERT_TRUE(record_fetch_failure(cache, "f", kNow + 2h, kNow + 6h, "status:500"));
  FeedState failing = state_of("f");
  EXPECT_EQ(failing.failures, 2u);
  // The second failure raises the count and moves fetched_at, but failing_since stays at the first
  // failure, since the week of failing is measured from there.
  EXPECT_EQ(failing.failing_since, kNow);
  EXPECT_EQ(failing.fetched_at, kNow + 2h);
  EXPECT_EQ(failing.next_fetch_at, kNow + 6h);
  EXPECT_EQ(failing.last_error, "status:500");
  EXPECT_EQ(failing.succeeded_at, std::nullopt);

  // Being offline is not held against the feed: the count and fetched_at stay, and the next try
  // comes 300s later without back-off.
  ASSERT_TRUE(record_fetch_offline(cache, "f", kNow + 7h));
  const FeedState offline = state_of("f");
  EXPECT_EQ(offline.last_error, "offline");
  EXPECT_EQ(offline.next_fetch_at, kNow + 7h + 300s);
  EXPECT_EQ(offline.failures, 2u);
  EXPECT_EQ(offline.fetched_at, kNow + 2h);

  ASSERT_TRUE(record_fetch_success(cache, "f",
                                   FetchSuccess{.etag = "\"e1\"",
                                                .fetched_at = kNow + 8h,
                                                .next_fetch_at = kNow + 9h,
                                                .moved_to = "https://new.example/feed",
                                                .ttl = NewTtl{90},
                                                .max_age_secs = 600}));
  const FeedState healthy = state_of("f");
  // Comparing the whole state also proves that the fields not named here, such as failures,
  // failing_since and last_error, are back at their defaults.
  EXPECT_EQ(healthy, (FeedState{.etag = "\"e1\"",
                                .fetched_at = kNow + 8h,
                                .succeeded_at = kNow + 8h,
                                .next_fetch_at = kNow + 9h,
                                .ttl_minutes = 90u,
                                .max_age_secs = 600}));
  EXPECT_EQ(moved_to("f"), "https://new.example/feed");

  // A not-modified answer keeps the ttl, replaces the validators and clears the move.
  ASSERT_TRUE(record_fetch_success(
      cache, "f", FetchSuccess{.last_modified = "Mon", .fetched_at = kNow + 9h, .next_fetch_at = kNow + 10h}));
  const FeedState kept = state_of("f");
  EXPECT_EQ(kept.ttl_minutes, 90u);
  EXPECT_EQ(kept.etag, std::nullopt);
  EXPECT_EQ(kept.last_modified, "Mon");
  EXPECT_EQ(kept.max_age_secs, std::nullopt);
  EXPECT_EQ(moved_to("f"), std::nullopt);
  // A new document without a ttl clears it.
  ASSERT_TRUE(record_fetch_success(
      cache, "f", FetchSuccess{.fetched_at = kNow + 10h, .next_fetch_at = kNow + 11h, .ttl = NewTtl{}}));
  EXPECT_EQ(state_of("f").ttl_minutes, std::nullopt);

  ASSERT_TRUE(record_fetch_failure(cache, "f", kNow + 11h, kNow + 13h, "status:404"));
  ASSERT_TRUE(record_feed_gone(cache, "f", kNow + 12h));
  // Gone clears the plan, so no next fetch is set. The failure count stays at the 1 from the 404
  // just before, which itself started anew after the successes.
  const FeedState gone = state_of("f");
  EXPECT_EQ(gone.last_error, "gone");
  EXPECT_EQ(gone.next_fetch_at, std::nullopt);
  EXPECT_EQ(gone.failures, 1u);
  EXPECT_EQ(gone.fetched_at, kNow + 12h);
}

TEST_F(FetchState, UnreadableTextsReadAsAbsentAndBadTypesFailTheLoad) {
  ASSERT_TRUE(db::execute(cache, "INSERT INTO feed_state (feed_uid, next_fetch_at, max_age_secs) VALUES ('f', "
                                 "'soon', -1)"));
  const FeedState state = state_of("f");
  EXPECT_EQ(state.next_fetch_at, std::nullopt);
  EXPECT_EQ(state.max_age_secs, std::nullopt);
  // One row with a negative count fails the load for the whole table, unlike the unreadable time
  // and max-age above, which only read as absent.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_state SET failures = -1"));
  EXPECT_FALSE(load_feed_states(cache));
}

TEST_F(FetchState, AShorterIntervalMovesHealthyPlansForwardAndALongerOneMovesNone) {
  const values::UtcTime far = kNow + 20h;
  for (const std::string uid : {"a", "b", "c", "d", "e"})
    ASSERT_TRUE(record_fetch_success(cache, uid, FetchSuccess{.fetched_at = kNow, .next_fetch_at = far}));
  // b has a one-day ttl, c keeps failing, d's plan does not parse, e's newest post is old.
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_state SET ttl_minutes = 1440 WHERE feed_uid = 'b'"));
  // The failing feed gets the same plan as the others, so only its failure can be what keeps it
  // from moving.
  ASSERT_TRUE(record_fetch_failure(cache, "c", kNow, far, "timeout"));
  ASSERT_TRUE(db::execute(cache, "UPDATE feed_state SET next_fetch_at = 'x' WHERE feed_uid = 'd'"));
  ASSERT_TRUE(db::execute(cache,
                          "INSERT INTO feed_items (feed_uid, key, fetched_at, published_at) VALUES ('e', 'k', "
                          "?1, ?1)",
                          values::format_timestamp(kNow - std::chrono::days{40})));

  // An interval of 0 moves nothing, although the delay rules plan it as an hour.
  EXPECT_EQ(reschedule_feeds(cache, kNow, 0), 0u);
  EXPECT_EQ(reschedule_feeds(cache, kNow, 5), 2u); // a and e
  const auto states = *load_feed_states(cache);
  // Five minutes with the widest spread is 300s × 1.1 = 330s. For b the ttl gives a day, at the
  // least 21.6h, which is later than the 20h planned, so it stays whatever the draw.
  EXPECT_LE(states.at("a").next_fetch_at, kNow + 330s);
  EXPECT_EQ(states.at("b").next_fetch_at, far);
  EXPECT_EQ(states.at("c").next_fetch_at, far);
  // The old-feed floor of 12h, spread by a tenth, lies between 10h 48min and 13h 12min, before the
  // 20h planned.
  EXPECT_LE(states.at("e").next_fetch_at, kNow + 13h + 12min);
  EXPECT_GE(states.at("e").next_fetch_at, kNow + 10h);
  EXPECT_EQ(reschedule_feeds(cache, kNow, 1440), 0u);
}

} // namespace
} // namespace tessalytack::feeds
