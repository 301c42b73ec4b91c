// A refresh run: one pass over the followed feeds of a scope (the due ones, all, or one), fetched
// at most four at a time and one host's feeds one after another at least a second apart, every
// outcome stored as it arrives, timeouts and connection failures kept back until the end to see
// whether the whole computer was offline, progress told to the page as `feeds-refresh` and the
// refreshed list as `feeds-changed`. Runs never overlap. Also the periodic loop that starts the
// due runs and the daily sweep. Any thread; a run blocks its caller until it ends.
#pragma once

#include "db/connection.hpp"
#include "events/event_sink.hpp"
#include "feeds/feed_cache_file.hpp"
#include "feeds/feed_fetch.hpp"
#include "feeds/feed_records.hpp"
#include "feeds/feed_schedule.hpp"
#include "net/fetch_limits.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::io {
class Runtime;
}
namespace tessalytack::library_db {
class DbState;
}

namespace tessalytack::feeds {

inline constexpr std::size_t kFetchPermits = 4;
inline constexpr std::chrono::seconds kHostPause{1};
inline constexpr std::uint8_t kMovesBeforeMoved = 3;

struct RefreshScope {
  enum Kind : std::uint8_t { due, all, one };
  Kind kind = due;
  // The feed of a `one` run.
  std::string uid{};
};

// A failure a run or a feed step answers: a database error, or one of the program's own (a
// poisoned lock) with its message.
struct InternalFailure {
  std::string message{};
};
using RefreshError = std::variant<db::DbError, InternalFailure>;

[[nodiscard]] std::string refresh_error_message(const RefreshError& error);

// The host text of the feed's address; empty when it does not parse or has none.
[[nodiscard]] std::string feed_host(const FeedSummary& feed);

// Whether a run of `scope` fetches this feed now.
[[nodiscard]] bool is_feed_selected(const std::optional<FeedState>& state, values::UtcTime now,
                                    std::uint32_t interval_minutes, const RefreshScope& scope, std::string_view uid);

// One received outcome as the offline judgement sees it.
struct OutcomeNote {
  std::string host{};
  // Set only for a failed fetch.
  std::optional<std::uint16_t> failure_kind{};
};

// At least two hosts, and every outcome a timeout or a failed connection.
[[nodiscard]] bool looks_offline(const std::vector<OutcomeNote>& outcomes);

// Saves the new posts of an inbox feed as bookmarks after its fetch was stored; answers how many
// it made. Runs on the caller's thread with no lock held.
using InboxStep = std::function<std::expected<std::uint64_t, RefreshError>(const FeedSummary& feed,
                                                                           const std::vector<std::int64_t>& post_ids)>;

// The followed feeds with what the cache knows of them, reading the library and then the cache.
[[nodiscard]] std::expected<std::vector<FeedSummary>, RefreshError>
list_feeds_with_state(library_db::DbState& library, FeedCache* cache, values::UtcTime now);

class FeedRefresher {
public:
  struct Options {
    net::FetchLimits limits = net::feed_limits;
    // Replaces the system's certificates (tests); none in the program.
    std::optional<std::string> trusted_roots{};
  };

  explicit FeedRefresher(io::Runtime& runtime) : FeedRefresher(runtime, Options{}) {}
  FeedRefresher(io::Runtime& runtime, Options options) : runtime_(runtime), options_(std::move(options)) {}
  FeedRefresher(const FeedRefresher&) = delete;
  FeedRefresher& operator=(const FeedRefresher&) = delete;

  // Set once before the first run.
  void set_inbox_step(InboxStep step) { inbox_ = std::move(step); }

  // What its fetches take; an address they would refuse is not followed either.
  [[nodiscard]] const net::FetchLimits& limits() const { return options_.limits; }

  // One run; waits for a run in progress first. Answers an error only when choosing the feeds
  // failed; every later failure goes to standard error and the run goes on.
  [[nodiscard]] std::expected<void, RefreshError> run(library_db::DbState& library, FeedCache& cache,
                                                      const RefreshScope& scope, events::EventSink& events);

  // The loop's sweep: what no followed feed needs leaves the cache. Waits for a run in progress,
  // and no run starts until it is done.
  [[nodiscard]] std::expected<void, RefreshError> sweep(library_db::DbState& library, FeedCache& cache,
                                                        values::UtcTime now);

  // The program ends: a run in progress stops starting fetches, leaves those in flight behind and
  // ends without storing more; later runs do nothing. Any thread.
  void stop();
  [[nodiscard]] bool stopped() const { return stopping_.load(); }

private:
  struct Pair {
    FeedSummary feed;
    std::optional<FeedState> state;
  };
  struct Deferred {
    const Pair* pair;
    FetchError error;
  };

  [[nodiscard]] std::expected<std::uint64_t, RefreshError>
  record_outcome(FeedCache& cache, const Pair& pair, const FetchOutcome& outcome, std::uint32_t interval);
  std::optional<std::string> track_move(const std::string& uid, const std::optional<std::string>& target);

  io::Runtime& runtime_;
  const Options options_;
  InboxStep inbox_;
  std::atomic<bool> stopping_ = false;
  std::mutex refresh_lock_;
  // The permanent redirect target each feed last reported and how many stored outcomes in a row
  // reported it; for this process only.
  std::mutex moves_mutex_;
  std::map<std::string, std::pair<std::string, std::uint8_t>> moves_; // guarded by moves_mutex_
  // Wakes a run that waits for outcomes when stop() comes.
  std::mutex wake_mutex_;
  std::function<void()> wake_; // guarded by wake_mutex_
};

// The periodic loop's clock and waits, which the program ties to its lifecycle.
class LoopWaits {
public:
  virtual ~LoopWaits() = default;
  [[nodiscard]] virtual values::UtcTime now() = 0;
  // False when the program stops before the time passed.
  [[nodiscard]] virtual bool sleep(std::chrono::milliseconds duration) = 0;
  // Returns once the go flag is set; false when the program stops first.
  [[nodiscard]] virtual bool wait_for_go() = 0;
};

inline constexpr std::chrono::seconds kLoopStartDelay{30};
inline constexpr std::chrono::seconds kLoopTick{30};
inline constexpr std::chrono::seconds kRunGap{300};
inline constexpr std::chrono::seconds kWakeUpGap{900};
inline constexpr std::chrono::seconds kWakeUpPause{10};
inline constexpr std::chrono::seconds kSweepGap{86'400};

// What one pass of the loop does.
struct LoopSteps {
  std::function<std::expected<void, RefreshError>()> run_due;
  std::function<std::expected<void, RefreshError>()> sweep;
};

// Runs a due refresh at most every five minutes (at once after the computer slept or the clock
// jumped) and a sweep once a day, waking every 30 seconds while the go flag is set; returns when
// the program stops.
void feed_loop(LoopWaits& waits, const LoopSteps& steps);

// The accepted interval settings: 0, or 5 to 1440 minutes.
[[nodiscard]] bool refresh_minutes_accepted(std::uint32_t minutes);
inline constexpr std::string_view kRefreshMinutesRefusal =
    "Check feeds every 5 minutes to once a day, or only on refresh";

} // namespace tessalytack::feeds
