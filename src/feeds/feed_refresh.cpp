#include "feeds/feed_refresh.hpp"

#include "base/try.hpp"
#include "events/event_name.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "feeds/refresh_minutes.hpp"
#include "library_db/db_state.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <set>

namespace tessalytack::feeds {

namespace {

using Clock = std::chrono::steady_clock;

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

values::UtcTime utc_now() { return std::chrono::system_clock::now(); }

InternalFailure lock_failure(std::string_view which) { return InternalFailure{std::string(which)}; }

void send_progress(events::EventSink& events, bool running, std::uint32_t done, std::uint32_t total) {
  events.emit(events::EventName::feeds_refresh,
              records::to_json(FeedRefreshProgress{.running = running, .done = done, .total = total}));
}

// What a host's fetch hands back: the pair's index and its outcome, or none when the fetch was
// dropped unrun because the program is ending.
struct Arrival {
  std::size_t index;
  std::optional<FetchOutcome> outcome;
};

struct Channel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Arrival> queue; // guarded by mutex
  bool woken = false;        // guarded by mutex

  void push(Arrival arrival) {
    {
      const std::lock_guard lock(mutex);
      queue.push_back(std::move(arrival));
    }
    arrived.notify_all();
  }
  void wake() {
    {
      const std::lock_guard lock(mutex);
      woken = true;
    }
    arrived.notify_all();
  }
};

// Delivers the outcome once, or a lost arrival when the fetch is dropped without one.
class Delivery {
public:
  Delivery(std::shared_ptr<Channel> channel, std::size_t index) : channel_(std::move(channel)), index_(index) {}
  Delivery(Delivery&& other) noexcept : channel_(std::move(other.channel_)), index_(other.index_) {}
  Delivery& operator=(Delivery&&) = delete;
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (channel_)
      channel_->push(Arrival{index_, std::nullopt});
  }
  void operator()(FetchOutcome outcome) {
    if (auto channel = std::exchange(channel_, nullptr))
      channel->push(Arrival{index_, std::move(outcome)});
  }

private:
  std::shared_ptr<Channel> channel_;
  std::size_t index_;
};

// The newest publication time among the parsed posts.
std::optional<values::UtcTime> newest_parsed(const ParsedFeed& feed) {
  std::optional<values::UtcTime> newest;
  for (const ParsedItem& item : feed.items) {
    if (!item.published_at)
      continue;
    if (const auto when = parse_feed_date(*item.published_at); when && (!newest || *when > *newest))
      newest = when;
  }
  return newest;
}

std::expected<void, RefreshError> record_failure(db::Connection& cache, std::string_view uid,
                                                 const std::optional<FeedState>& state, values::UtcTime now,
                                                 std::uint32_t interval, const FetchError& error) {
  const std::uint32_t failures = (state ? state->failures : 0) + 1;
  const std::optional<values::UtcTime> since = state && state->failing_since ? state->failing_since : now;
  const values::UtcTime next = next_fetch_after_failure(now, interval, failures, since, draw_jitter());
  TRY(record_fetch_failure(cache, uid, now, next, fetch_error_code(error.kind, error.status_code)));
  return {};
}

struct Selection {
  std::uint32_t interval = kDefaultIntervalMinutes;
  std::vector<FeedSummary> feeds;
  std::vector<std::optional<FeedState>> states;
};

std::expected<Selection, RefreshError> due_feeds(library_db::DbState& library, FeedCache& cache,
                                                 const RefreshScope& scope, values::UtcTime now) {
  Selection chosen;
  std::vector<FeedSummary> followed;
  {
    auto connection = library.conn();
    if (!connection)
      return std::unexpected(lock_failure("the library lock"));
    followed = TRY(load_feeds(**connection));
    chosen.interval = read_feeds_refresh_minutes(**connection);
  }
  std::map<std::string, FeedState> states;
  {
    auto connection = cache.connection.lock();
    if (!connection)
      return std::unexpected(lock_failure("the feed cache lock"));
    states = TRY(load_feed_states(**connection));
  }
  for (FeedSummary& feed : followed) {
    std::optional<FeedState> state;
    if (const auto found = states.find(feed.uid); found != states.end())
      state = found->second;
    if (!is_feed_selected(state, now, chosen.interval, scope, feed.uid))
      continue;
    chosen.feeds.push_back(std::move(feed));
    chosen.states.push_back(std::move(state));
  }
  return chosen;
}

} // namespace

std::string refresh_error_message(const RefreshError& error) {
  if (const auto* database = std::get_if<db::DbError>(&error))
    return database->message;
  return std::get<InternalFailure>(error).message;
}

std::string feed_host(const FeedSummary& feed) {
  const auto address = url::Url::parse(feed.url);
  if (!address || !address->has_host())
    return {};
  return std::string(address->host());
}

bool is_feed_selected(const std::optional<FeedState>& state, values::UtcTime now, std::uint32_t interval_minutes,
                      const RefreshScope& scope, std::string_view uid) {
  if (scope.kind == RefreshScope::due) {
    if (!state)
      return true;
    if (state->last_error == "gone")
      return false;
    if (interval_minutes == 0 && (state->succeeded_at || state->fetched_at))
      return false;
    return !state->next_fetch_at || *state->next_fetch_at <= now;
  }
  if (scope.kind == RefreshScope::one && uid != scope.uid)
    return false;
  if (!state)
    return true;
  if (scope.kind == RefreshScope::all && state->last_error == "gone")
    return false;
  // A server that asked to wait is not asked again early, even on request.
  const bool asked_to_wait = state->last_error == "status:429" || state->last_error == "status:503";
  return !(asked_to_wait && state->next_fetch_at && *state->next_fetch_at > now);
}

bool looks_offline(const std::vector<OutcomeNote>& outcomes) {
  std::set<std::string_view> hosts;
  for (const OutcomeNote& note : outcomes) {
    if (note.failure_kind != FetchError::timeout && note.failure_kind != FetchError::connection)
      return false;
    hosts.insert(note.host);
  }
  return hosts.size() >= 2;
}

std::expected<std::vector<FeedSummary>, RefreshError> list_feeds_with_state(library_db::DbState& library,
                                                                            FeedCache* cache, values::UtcTime now) {
  std::vector<FeedSummary> feeds;
  {
    auto connection = library.conn();
    if (!connection)
      return std::unexpected(lock_failure("the library lock"));
    feeds = TRY(load_feeds(**connection));
  }
  if (cache == nullptr)
    return feeds;
  auto connection = cache->connection.lock();
  if (!connection)
    return std::unexpected(lock_failure("the feed cache lock"));
  TRY(feed_summaries(**connection, feeds, now));
  return feeds;
}

std::optional<std::string> FeedRefresher::track_move(const std::string& uid, const std::optional<std::string>& target) {
  const std::lock_guard lock(moves_mutex_);
  std::uint8_t count = 0;
  if (const auto found = moves_.find(uid); found != moves_.end()) {
    if (target && found->second.first == *target)
      count = found->second.second;
    moves_.erase(found);
  }
  if (!target)
    return std::nullopt;
  count = count == 255 ? count : static_cast<std::uint8_t>(count + 1);
  moves_.emplace(uid, std::pair{*target, count});
  if (count >= kMovesBeforeMoved)
    return target;
  return std::nullopt;
}

std::expected<std::uint64_t, RefreshError>
FeedRefresher::record_outcome(FeedCache& cache, const Pair& pair, const FetchOutcome& outcome, std::uint32_t interval) {
  const std::optional<std::string> moved_to = track_move(pair.feed.uid, outcome.moved_to);
  const values::UtcTime now = utc_now();
  std::vector<std::int64_t> inserted;
  {
    auto locked = cache.connection.lock();
    if (!locked)
      return std::unexpected(lock_failure("the feed cache lock"));
    db::Connection& connection = **locked;
    const std::string& uid = pair.feed.uid;
    if (const auto* fetched = std::get_if<Fetched>(&outcome.result)) {
      inserted = TRY(store_fetched_feed(connection, uid, fetched->feed, values::format_timestamp(now)));
      std::optional<values::UtcTime> newest = newest_parsed(fetched->feed);
      if (!newest)
        newest = latest_published_at(connection, uid);
      const auto max_age = outcome.max_age_secs ? std::optional<std::int64_t>(*outcome.max_age_secs) : std::nullopt;
      TRY(record_fetch_success(connection, uid,
                               FetchSuccess{.etag = fetched->etag,
                                            .last_modified = fetched->last_modified,
                                            .fetched_at = now,
                                            .next_fetch_at = next_fetch_after_success(now, interval, fetched->feed.ttl,
                                                                                      max_age, draw_jitter(), newest),
                                            .moved_to = moved_to,
                                            .ttl = NewTtl{fetched->feed.ttl},
                                            .max_age_secs = outcome.max_age_secs}));
    } else if (const auto* same = std::get_if<NotModified>(&outcome.result)) {
      const auto max_age = outcome.max_age_secs ? std::optional<std::int64_t>(*outcome.max_age_secs) : std::nullopt;
      const auto ttl = pair.state ? pair.state->ttl_minutes : std::nullopt;
      TRY(record_fetch_success(
          connection, uid,
          FetchSuccess{.etag = same->etag,
                       .last_modified = same->last_modified,
                       .fetched_at = now,
                       .next_fetch_at = next_fetch_after_success(now, interval, ttl, max_age, draw_jitter(),
                                                                 latest_published_at(connection, uid)),
                       .moved_to = moved_to,
                       .ttl = KeepStoredTtl{},
                       .max_age_secs = outcome.max_age_secs}));
    } else if (std::holds_alternative<Gone>(outcome.result)) {
      TRY(record_feed_gone(connection, uid, now));
    } else if (const auto* later = std::get_if<RetryLater>(&outcome.result)) {
      TRY(record_fetch_failure(connection, uid, now,
                               next_fetch_not_before(now, interval, later->retry_after_secs, draw_jitter()),
                               fmt::format("status:{}", later->status)));
    } else {
      TRY(record_failure(connection, uid, pair.state, now, interval, std::get<FetchError>(outcome.result)));
    }
  }
  if (!inserted.empty() && pair.feed.destination == FeedDestination::inbox && inbox_)
    TRY(inbox_(pair.feed, inserted));
  return inserted.size();
}

std::expected<void, RefreshError> FeedRefresher::run(library_db::DbState& library, FeedCache& cache,
                                                     const RefreshScope& scope, events::EventSink& events) {
  const std::lock_guard run_lock(refresh_lock_);
  if (stopping_)
    return {};
  const Selection chosen = TRY(due_feeds(library, cache, scope, utc_now()));
  const auto total = static_cast<std::uint32_t>(chosen.feeds.size());
  const bool announce = scope.kind != RefreshScope::due || total != 0;
  if (announce)
    send_progress(events, true, 0, total);

  std::vector<Pair> pairs;
  pairs.reserve(chosen.feeds.size());
  for (std::size_t i = 0; i < chosen.feeds.size(); ++i)
    pairs.push_back(Pair{chosen.feeds[i], chosen.states[i]});

  // One queue per host, in selection order; a host fetches again only a second after its last
  // outcome arrived.
  struct HostQueue {
    std::string host;
    std::deque<std::size_t> waiting;
    bool busy = false;
    Clock::time_point ready_at{};
  };
  std::vector<HostQueue> hosts;
  std::map<std::string, std::size_t> host_of_name;
  std::vector<std::size_t> host_of_pair(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string host = feed_host(pairs[i].feed);
    auto [found, added] = host_of_name.try_emplace(host, hosts.size());
    if (added)
      hosts.push_back(HostQueue{.host = std::move(host), .waiting = {}});
    hosts[found->second].waiting.push_back(i);
    host_of_pair[i] = found->second;
  }

  auto channel = std::make_shared<Channel>();
  {
    const std::lock_guard lock(wake_mutex_);
    wake_ = [channel] { channel->wake(); };
  }
  std::size_t in_flight = 0;
  std::uint32_t done = 0;
  std::vector<OutcomeNote> notes;
  std::vector<Deferred> deferred;

  const auto start_ready_fetches = [&] {
    const Clock::time_point now = Clock::now();
    for (HostQueue& host : hosts) {
      if (in_flight >= kFetchPermits)
        return;
      if (host.busy || host.waiting.empty() || host.ready_at > now)
        continue;
      const std::size_t index = host.waiting.front();
      host.waiting.pop_front();
      host.busy = true;
      ++in_flight;
      const Pair& pair = pairs[index];
      const auto address = url::Url::parse(pair.feed.url);
      Delivery delivery(channel, index);
      if (!address) {
        delivery(FetchOutcome{.result = FetchError{.kind = FetchError::refused}});
        continue;
      }
      net::FeedValidators validators;
      if (pair.state) {
        validators.etag = pair.state->etag;
        validators.last_modified = pair.state->last_modified;
      }
      fetch_feed(
          runtime_, *address, validators, options_.limits,
          [delivery = std::move(delivery)](FetchOutcome outcome) mutable { delivery(std::move(outcome)); },
          options_.trusted_roots);
    }
  };
  // The earliest time a waiting host may fetch again, when one waits for its pause only.
  const auto next_ready = [&]() -> std::optional<Clock::time_point> {
    std::optional<Clock::time_point> soonest;
    if (in_flight >= kFetchPermits)
      return soonest;
    for (const HostQueue& host : hosts)
      if (!host.busy && !host.waiting.empty() && (!soonest || host.ready_at < *soonest))
        soonest = host.ready_at;
    return soonest;
  };

  while (done < total) {
    start_ready_fetches();
    std::optional<Arrival> arrival;
    {
      std::unique_lock lock(channel->mutex);
      const auto has_news = [&] { return !channel->queue.empty() || channel->woken; };
      if (const auto soonest = next_ready())
        channel->arrived.wait_until(lock, *soonest, has_news);
      else
        channel->arrived.wait(lock, has_news);
      if (channel->woken)
        break;
      if (channel->queue.empty())
        continue;
      arrival = std::move(channel->queue.front());
      channel->queue.pop_front();
    }
    HostQueue& host = hosts[host_of_pair[arrival->index]];
    host.busy = false;
    host.ready_at = Clock::now() + kHostPause;
    --in_flight;
    ++done;
    if (!arrival->outcome)
      continue;
    const Pair& pair = pairs[arrival->index];
    const FetchOutcome& outcome = *arrival->outcome;
    const auto* failed = std::get_if<FetchError>(&outcome.result);
    notes.push_back(OutcomeNote{host.host, failed ? std::optional(failed->kind) : std::nullopt});
    if (failed && (failed->kind == FetchError::timeout || failed->kind == FetchError::connection)) {
      deferred.push_back(Deferred{&pair, *failed});
      // Moves are tracked for every stored outcome; these are stored at the end.
    } else if (auto stored = record_outcome(cache, pair, outcome, chosen.interval); !stored) {
      say("Storing a feed's fetch failed: " + refresh_error_message(stored.error()));
    }
    if (announce)
      send_progress(events, done < total, done, total);
  }
  {
    const std::lock_guard lock(wake_mutex_);
    wake_ = nullptr;
  }
  if (stopping_)
    return {};

  const bool offline = looks_offline(notes);
  if (auto locked = cache.connection.lock(); !locked) {
    if (!deferred.empty())
      say("Storing the feeds' fetch state failed: the feed cache lock");
  } else {
    const values::UtcTime now = utc_now();
    for (const Deferred& entry : deferred) {
      const std::string& uid = entry.pair->feed.uid;
      std::expected<void, RefreshError> stored;
      if (!offline)
        stored = record_failure(**locked, uid, entry.pair->state, now, chosen.interval, entry.error);
      else if (auto recorded = record_fetch_offline(**locked, uid, now); !recorded)
        stored = std::unexpected(RefreshError(recorded.error()));
      if (!stored) {
        say("Storing the feeds' fetch state failed: " + refresh_error_message(stored.error()));
        break;
      }
    }
  }

  if (announce) {
    send_progress(events, false, total, total);
    if (auto feeds = list_feeds_with_state(library, &cache, utc_now()))
      events.emit(events::EventName::feeds_changed, records::to_json(FeedsChanged{std::move(*feeds)}));
  }
  return {};
}

void FeedRefresher::stop() {
  stopping_ = true;
  const std::lock_guard lock(wake_mutex_);
  if (wake_)
    wake_();
}

void feed_loop(LoopWaits& waits, const LoopSteps& steps) {
  if (!waits.sleep(kLoopStartDelay))
    return;
  std::optional<values::UtcTime> last_run;
  values::UtcTime last_pass = waits.now();
  values::UtcTime last_sweep = last_pass;
  for (;;) {
    if (!waits.wait_for_go())
      return;
    if (waits.now() - last_pass > kWakeUpGap) {
      if (!waits.sleep(kWakeUpPause))
        return;
      last_run.reset();
    }
    if (!last_run || waits.now() - *last_run >= kRunGap) {
      if (auto ran = steps.run_due(); !ran)
        say("Checking feeds failed: " + refresh_error_message(ran.error()));
      last_run = waits.now();
    }
    if (waits.now() - last_sweep >= kSweepGap) {
      if (auto swept = steps.sweep(); !swept)
        say("Sweeping the feed cache failed: " + refresh_error_message(swept.error()));
      else
        last_sweep = waits.now();
    }
    last_pass = waits.now();
    if (!waits.sleep(kLoopTick))
      return;
  }
}

std::expected<void, RefreshError> FeedRefresher::sweep(library_db::DbState& library, FeedCache& cache,
                                                       values::UtcTime now) {
  // Under the run lock: no run stores the first posts of a feed followed after the list below was
  // read, which the sweep would take for posts of a feed no longer followed.
  const std::lock_guard run_lock(refresh_lock_);
  std::vector<std::string> followed;
  {
    auto connection = library.conn();
    if (!connection)
      return std::unexpected(lock_failure("the library lock"));
    followed = TRY(collect_feed_uids(**connection));
  }
  auto connection = cache.connection.lock();
  if (!connection)
    return std::unexpected(lock_failure("the feed cache lock"));
  TRY(sweep_feed_cache(**connection, followed, now));
  return {};
}

bool refresh_minutes_accepted(std::uint32_t minutes) { return minutes == 0 || (minutes >= 5 && minutes <= 1440); }

} // namespace tessalytack::feeds
