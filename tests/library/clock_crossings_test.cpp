// The fake clock moved by hand across the end of March 2024, which in Europe/Berlin is also the
// night the clocks go forward: the feed scheduler and the trash clock count in UTC, so neither
// the month end nor the local hour that never happened moves their times.
#include "feeds/feed_refresh.hpp"
#include "feeds/feed_schedule.hpp"
#include "library/bookmarks/trash_clock.hpp"

#include "library/edits_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/must.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::library {
namespace {

using namespace std::chrono_literals;

// TZ for the guard's lifetime, read again by the C library at each end.
class ScopedZone {
public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

private:
  std::optional<std::string> saved_;
};

UtcClockTime at(const char* text) { return parse_timestamp(text).value_or(UtcClockTime{}); }

std::string local(UtcClockTime time) { return values::format_local_time(time, "%Y-%m-%d %H:%M %Z"); }

class ClockCrossings : public testing::EditsLibrary {
public:
  void SetUp() override {
    // Without the zone's rules the local readings below are UTC, and the crossing is not one.
    if (local(at("2024-03-31T01:30:00.000Z")) != "2024-03-31 03:30 CEST")
      GTEST_SKIP() << "no Europe/Berlin zone data here";
  }

  ScopedZone zone{"Europe/Berlin"};
  // Saturday noon, the day before the clocks go forward and the day before the month ends.
  tessalytack::testing::FakeClock clock{at("2024-03-30T12:00:00.000Z")};
};

// The loop's time is the fake clock's, and its waits move it.
class FakeWaits final : public feeds::LoopWaits {
public:
  FakeWaits(tessalytack::testing::FakeClock& clock, UtcClockTime until) : clock_(clock), until_(until) {}
  values::UtcTime now() override { return clock_.utc_now(); }
  bool sleep(std::chrono::milliseconds duration) override {
    clock_.advance(duration);
    return clock_.utc_now() < until_;
  }
  bool wait_for_go() override { return true; }

private:
  tessalytack::testing::FakeClock& clock_;
  const UtcClockTime until_;
};

TEST_F(ClockCrossings, TheFeedLoopRunsAndSweepsOnUtcSpacingThroughTheNightAndTheMonthEnd) {
  const UtcClockTime start = clock.utc_now();
  EXPECT_EQ(local(start), "2024-03-30 13:00 CET");
  FakeWaits waits(clock, at("2024-04-02T12:10:00.000Z"));
  std::vector<UtcClockTime> runs;
  std::vector<UtcClockTime> sweeps;
  feeds::feed_loop(waits, feeds::LoopSteps{.run_due = [&]() -> std::expected<void, feeds::RefreshError> {
                                             runs.push_back(clock.utc_now());
                                             return {};
                                           },
                                           .sweep = [&]() -> std::expected<void, feeds::RefreshError> {
                                             sweeps.push_back(clock.utc_now());
                                             return {};
                                           }});
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs.front(), start + feeds::kLoopStartDelay);
  // No gap but the five minutes: the hour that the local clock skipped is no wake-up.
  for (std::size_t i = 1; i < runs.size(); ++i)
    ASSERT_EQ(runs[i] - runs[i - 1], feeds::kRunGap) << local(runs[i]);
  // Three days and ten minutes of runs every five minutes.
  EXPECT_EQ(runs.size(), std::size_t{3 * 24 * 12 + 2});
  EXPECT_EQ(runs.back(), at("2024-04-02T12:05:30.000Z"));
  // A sweep a day after the start by UTC, so at 14:00 in Berlin once the clocks went forward.
  ASSERT_EQ(sweeps.size(), 3u);
  EXPECT_EQ(local(sweeps[0]), "2024-03-31 14:00 CEST");
  EXPECT_EQ(local(sweeps[1]), "2024-04-01 14:00 CEST");
  EXPECT_EQ(sweeps[1] - sweeps[0], 24h);
  EXPECT_EQ(sweeps[2] - sweeps[1], 24h);
}

TEST_F(ClockCrossings, AFeedIsDueAnHourAfterItsFetchAlthoughTheLocalClockMovedTwo) {
  clock.set_utc(at("2024-03-31T00:30:00.000Z"));
  EXPECT_EQ(local(clock.utc_now()), "2024-03-31 01:30 CET");
  feeds::FeedState state;
  state.fetched_at = state.succeeded_at = clock.utc_now();
  state.next_fetch_at =
      feeds::next_fetch_after_success(clock.utc_now(), 60, std::nullopt, std::nullopt, 0, std::nullopt);
  int minutes = 0;
  while (!feeds::is_feed_selected(state, clock.utc_now(), 60, {}, "feed") && minutes < 180) {
    clock.advance(1min);
    ++minutes;
  }
  EXPECT_EQ(minutes, 60);
  EXPECT_EQ(local(clock.utc_now()), "2024-03-31 03:30 CEST");

  // A failing feed is planned across the month end by the same count of minutes.
  clock.set_utc(at("2024-03-31T21:30:00.000Z"));
  const UtcClockTime failed = clock.utc_now();
  state.next_fetch_at = feeds::next_fetch_after_failure(failed, 60, 3, failed - 2h, 0);
  const auto planned = *state.next_fetch_at - failed;
  EXPECT_GT(planned, 1h);
  clock.advance(planned - 1s);
  EXPECT_FALSE(feeds::is_feed_selected(state, clock.utc_now(), 60, {}, "feed"));
  clock.advance(1s);
  EXPECT_TRUE(feeds::is_feed_selected(state, clock.utc_now(), 60, {}, "feed"));
  EXPECT_TRUE(local(clock.utc_now()).starts_with("2024-04-01 ")) << local(clock.utc_now());
}

TEST_F(ClockCrossings, TheTrashClockPurgesThirtyDaysOfUtcLaterAcrossTheNightAndTheMonthEnd) {
  // Both are old enough thirty days after their deletion, counted in UTC: the first on the
  // Sunday of the change, the second on the first of April.
  const std::int64_t sunday = add(fresh_url(), "T", "deleted_at='2024-03-01T12:30:00.000Z'");
  const std::int64_t april = add(fresh_url(), "T", "deleted_at='2024-03-02T12:30:00.000Z'");
  std::vector<std::pair<std::int64_t, UtcClockTime>> purged;
  for (int hour = 0; hour <= 3 * 24; ++hour) {
    for (const PurgedBookmark& gone : MUST(trash_clock(db(), clock.utc_now(), effects())))
      purged.emplace_back(gone.id, clock.utc_now());
    clock.advance(1h);
  }
  ASSERT_EQ(purged.size(), 2u);
  // The first look starts the day-long wait; the first look after the wait and the thirty days
  // purges.
  EXPECT_EQ(purged[0].first, sunday);
  EXPECT_EQ(purged[0].second, at("2024-03-31T13:00:00.000Z"));
  EXPECT_EQ(local(purged[0].second), "2024-03-31 15:00 CEST");
  EXPECT_EQ(purged[1].first, april);
  EXPECT_EQ(purged[1].second, at("2024-04-01T13:00:00.000Z"));
}

} // namespace
} // namespace tessalytack::library
