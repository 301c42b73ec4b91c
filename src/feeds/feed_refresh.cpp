/*
 * Picks the followed feeds to fetch, fetches them with a limit per host, and stores each outcome
 * with the time of the next fetch. A run reads the library, then the cache, hands the chosen feeds
 * to a FeedRun on its own queue and blocks its caller until that run ends. Timeouts and connection
 * failures are held back to the end, when the outcomes of the whole run decide whether the feeds
 * failed or the network was away. Runs and sweeps exclude each other through refresh_lock_; a stop
 * goes around that lock, through stopping_ and current_.
 */
#include "feeds/feed_refresh.hpp"

#include "base/try.hpp"
#include "events/event_name.hpp"
#include "feeds/feed_dates.hpp"
#include "feeds/feed_store.hpp"
#include "feeds/followed_feeds.hpp"
#include "feeds/refresh_minutes.hpp"
#include "jobs/run.hpp"
#include "library_db/db_state.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <set>

namespace tessalytack::feeds {

namespace {

void say(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

InternalFailure lock_failure(std::string_view which) { return InternalFailure{std::string(which)}; }

void send_progress(events::EventSink& events, bool running, std::uint32_t done, std::uint32_t total) {
  events.emit(events::EventName::feeds_refresh,
              records::to_json(FeedRefreshProgress{.running = running, .done = done, .total = total}));
}

// The newest publication time among the parsed posts.
std::optional<values::UtcTime> newest_parsed(const ParsedFeed& feed) {
  std::optional<values::UtcTime> newest;
  for (const ParsedItem& item : feed.items) {
    if (!item.published_at)
      continue;
    // A date that does not parse is passed over like a missing one, so the answer is empty only
    // when no post has a readable date.
    if (const auto when = parse_feed_date(*item.published_at); when && (!newest || *when > *newest))
      newest = when;
  }
  return newest;
}

std::expected<void, RefreshError> record_failure(db::Connection& cache, std::string_view uid,
                                                 const std::optional<FeedState>& state, values::UtcTime now,
                                                 std::uint32_t interval, const FetchError& error) {
  // Counts this failure too: a state with 2 failures gives 3, a feed without state gives 1.
  const std::uint32_t failures = (state ? state->failures : 0) + 1;
  // A streak of failures under way keeps its start; otherwise it starts now.
  const std::optional<values::UtcTime> since = state && state->failing_since ? state->failing_since : now;
  const values::UtcTime next = next_fetch_after_failure(now, interval, failures, since, draw_jitter());
  TRY(record_fetch_failure(cache, uid, now, next, fetch_error_code(error.kind, error.status_code)));
  return {};
}

// The two lists run in step: states[i] belongs to feeds[i], and FeedRun pairs them by index, so
// add to both or to neither.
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
    // The block gives the library connection back before the cache lock is taken, so the two are
    // not held together here.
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
    // Stays empty for a feed without a row in the cache, which the selection takes as not fetched
    // yet.
    std::optional<FeedState> state;
    if (const auto found = states.find(feed.uid); found != states.end())
      state = found->second;
    if (!is_feed_selected(state, now, chosen.interval, scope, feed.uid))
      continue;
    // Moved only now, as the lookup and the selection above still read the uid.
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

// Feeds whose address does not parse or has no host all answer the empty text, so in a run they
// share one host queue.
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
    // A gone feed is left out here and under scope all; only a request that names it tries it
    // again.
    if (state->last_error == "gone")
      return false;
    // With interval 0 a due pass takes only feeds with neither time stored, so a newly followed
    // feed still gets its first fetch. Requests do not look at the interval.
    if (interval_minutes == 0 && (state->succeeded_at || state->fetched_at))
      return false;
    // A feed without a next time is due, and so is one whose time is exactly now.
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
  // Both codes have the form that record_outcome stores for RetryLater, so the texts must change
  // together. With status:429 and a next time of 12:30, a request at 12:00 leaves the feed out and
  // one at 12:30 takes it.
  return !(asked_to_wait && state->next_fetch_at && *state->next_fetch_at > now);
}

// True only if every outcome is a timeout or connection failure and they come from two hosts or
// more. Ten timeouts from one host give false, as that server may be down; one each from two hosts
// gives true. A note without a failure kind differs from both kinds and so gives false at once,
// and an empty list gives false as well.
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
  // Without a cache the feeds go back just as the library gave them.
  if (cache == nullptr)
    return feeds;
  auto connection = cache->connection.lock();
  if (!connection)
    return std::unexpected(lock_failure("the feed cache lock"));
  TRY(feed_summaries(**connection, feeds, now));
  return feeds;
}

// Answers the target once the same one has come kMovesBeforeMoved times in a row. Targets A, A, B
// count 1, 2, 1, and an outcome without a target drops the entry. The counts live in memory only,
// so a new FeedRefresher starts from none.
std::optional<std::string> FeedRefresher::track_move(const std::string& uid, const std::optional<std::string>& target) {
  const std::lock_guard lock(moves_mutex_);
  std::uint8_t count = 0;
  if (const auto found = moves_.find(uid); found != moves_.end()) {
    if (target && found->second.first == *target)
      count = found->second.second;
    // The old entry has to go before the emplace below, which would leave an existing key
    // unchanged.
    moves_.erase(found);
  }
  if (!target)
    return std::nullopt;
  // Stops at 255: wrapping to 0 would make a long-standing move look new.
  count = count == 255 ? count : static_cast<std::uint8_t>(count + 1);
  moves_.emplace(uid, std::pair{*target, count});
  if (count >= kMovesBeforeMoved)
    return target;
  return std::nullopt;
}

std::expected<std::uint64_t, RefreshError>
FeedRefresher::record_outcome(FeedCache& cache, const Pair& pair, const FetchOutcome& outcome, std::uint32_t interval) {
  // Done before the cache lock is taken, so moves_mutex_ is not held together with it. Timeouts
  // and connection failures that a run holds back do not come through here and leave the count as
  // it was.
  const std::optional<std::string> moved_to = track_move(pair.feed.uid, outcome.moved_to);
  const values::UtcTime now = runtime_.clock().utc_now();
  std::vector<std::int64_t> inserted;
  {
    auto locked = cache.connection.lock();
    if (!locked)
      return std::unexpected(lock_failure("the feed cache lock"));
    db::Connection& connection = **locked;
    const std::string& uid = pair.feed.uid;
    if (const auto* fetched = std::get_if<Fetched>(&outcome.result)) {
      // Stored first, so that the fallback to latest_published_at below also sees the posts of
      // this fetch.
      inserted = TRY(store_fetched_feed(connection, uid, fetched->feed, values::format_timestamp(now)));
      std::optional<values::UtcTime> newest = newest_parsed(fetched->feed);
      if (!newest)
        newest = latest_published_at(connection, uid);
      const auto max_age = outcome.max_age_secs ? std::optional<std::int64_t>(*outcome.max_age_secs) : std::nullopt;
      // The ttl of the new document replaces the stored one; the not-modified branch keeps it.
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
      // This answer brings no document, so the ttl comes from the state read when the run chose
      // its feeds.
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
      // The server's own wait sets the next time here, not the count of failures.
      TRY(record_fetch_failure(connection, uid, now,
                               next_fetch_not_before(now, interval, later->retry_after_secs, draw_jitter()),
                               fmt::format("status:{}", later->status)));
    } else {
      // FetchError is the one result left, so std::get cannot throw. From a run, only kinds other
      // than timeout and connection arrive here.
      TRY(record_failure(connection, uid, pair.state, now, interval, std::get<FetchError>(outcome.result)));
    }
  }
  // Called after the block above gave up the cache lock, and only with the ids just inserted, so a
  // refresh that brings nothing new does not call it.
  if (!inserted.empty() && pair.feed.destination == FeedDestination::inbox && inbox_)
    TRY(inbox_(pair.feed, inserted));
  return inserted.size();
}

// One run's fetches and stores on its own queue: a host's feeds take turns through the run's host
// limit, four at most at once and a host's next a pause after its last outcome arrived; every
// outcome is stored on the queue as it arrives, in arrival order.
class FeedRefresher::FeedRun final : public jobs::Run {
public:
  FeedRun(FeedRefresher& refresher, library_db::DbState& library, FeedCache& cache, events::EventSink& events,
          Selection chosen, bool announce)
      : Run(refresher.runtime_, {.slots = kFetchPermits, .per_host = 1, .spacing = kHostPause}), refresher_(refresher),
        library_(library), cache_(cache), events_(events), interval_(chosen.interval),
        total_(static_cast<std::uint32_t>(chosen.feeds.size())), announce_(announce) {
    // interval_ and total_ were read from the selection before its feeds are moved out here. After
    // this loop pairs_ must not grow or shrink, because deferred_ keeps pointers into it.
    pairs_.reserve(chosen.feeds.size());
    for (std::size_t i = 0; i < chosen.feeds.size(); ++i)
      pairs_.push_back(Pair{std::move(chosen.feeds[i]), std::move(chosen.states[i])});
  }

  // Starts the run; the future is ready once it ended, or once its work was dropped unrun.
  std::future<void> launch() {
    std::future<void> ended = ended_.get_future();
    // The posted step holds the run, which keeps it alive once the caller has let go of it.
    post([self = shared<FeedRun>()] { self->begin(); });
    return ended;
  }

private:
  // A stop leaves the fetches in flight behind and stores nothing more.
  void on_stop() override { close(); }

  void begin() {
    // One queue per host, in selection order.
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      // Added before the job is queued, because start_job looks the host up by the same index.
      host_of_pair_.push_back(feed_host(pairs_[i].feed));
      queue_job(host_of_pair_.back(), i);
    }
    // With nothing selected no outcome will arrive to end the run, so it ends here.
    if (done_ == total_)
      conclude();
  }

  void start_job(std::size_t index, io::HostLimit::Permit permit) override {
    // The permit travels inside the completion, so the host's turn lasts until the outcome is
    // delivered. The completion also holds the run while the fetch is under way.
    jobs::Completion<FetchOutcome> delivery(shared_from_this(),
                                            [self = shared<FeedRun>(), index, host = host_of_pair_[index],
                                             permit = std::move(permit)](std::optional<FetchOutcome> outcome) mutable {
                                              self->arrived(host, index, std::move(outcome));
                                            });
    const Pair& pair = pairs_[index];
    const auto address = url::Url::parse(pair.feed.url);
    // Delivered like any other outcome, since an index without one would keep done_ below total_
    // and the run from ending.
    if (!address)
      return delivery(FetchOutcome{.result = FetchError{.kind = FetchError::refused}});
    net::FeedValidators validators;
    // Without a state no validators are sent, so the server has nothing to compare and answers
    // with the whole document.
    if (pair.state) {
      validators.etag = pair.state->etag;
      validators.last_modified = pair.state->last_modified;
    }
    fetch_feed(
        runtime(), *address, validators, refresher_.options_.limits,
        [delivery = std::move(delivery)](FetchOutcome outcome) mutable { delivery(std::move(outcome)); },
        refresher_.options_.trusted_roots);
  }

  // None: the fetch was dropped unrun, the program is ending.
  void arrived(const std::string& host, std::size_t index, std::optional<FetchOutcome> outcome) {
    // Stopped: the run's stop step ends it without storing more.
    if (stop_raised())
      return;
    // Raised before the progress is sent, so the last of 3 feeds reports 3 of 3 with running
    // false.
    ++done_;
    job_ended(host);
    if (outcome) {
      const Pair& pair = pairs_[index];
      const auto* failed = std::get_if<FetchError>(&outcome->result);
      // Anything but a FetchError is noted without a kind, also Gone and RetryLater: the server
      // answered, so the network is there.
      notes_.push_back(OutcomeNote{host, failed ? std::optional(failed->kind) : std::nullopt});
      if (failed && (failed->kind == FetchError::timeout || failed->kind == FetchError::connection)) {
        deferred_.push_back(Deferred{&pair, *failed});
        // Moves are tracked for every stored outcome; these are stored at the end.
      } else if (auto stored = refresher_.record_outcome(cache_, pair, *outcome, interval_); !stored) {
        // One feed's failed store is only reported; the run goes on with the others.
        say("Storing a feed's fetch failed: " + refresh_error_message(stored.error()));
      }
      if (announce_)
        send_progress(events_, done_ < total_, done_, total_);
    }
    if (done_ == total_)
      conclude();
  }

  // Runs after the last outcome, because looks_offline needs all the notes before the held-back
  // failures can be stored. Timeouts from two hosts and nothing else are recorded as offline; with
  // one success among them each counts as a failure of its feed.
  void conclude() {
    const bool offline = looks_offline(notes_);
    if (auto locked = cache_.connection.lock(); !locked) {
      if (!deferred_.empty())
        say("Storing the feeds' fetch state failed: the feed cache lock");
    } else {
      const values::UtcTime now = runtime().clock().utc_now();
      for (const Deferred& entry : deferred_) {
        const std::string& uid = entry.pair->feed.uid;
        std::expected<void, RefreshError> stored;
        if (!offline)
          stored = record_failure(**locked, uid, entry.pair->state, now, interval_, entry.error);
        else if (auto recorded = record_fetch_offline(**locked, uid, now); !recorded)
          stored = std::unexpected(RefreshError(recorded.error()));
        if (!stored) {
          say("Storing the feeds' fetch state failed: " + refresh_error_message(stored.error()));
          // The first store that fails ends the loop, and the feeds after it keep the state they
          // had.
          break;
        }
      }
    }
    if (announce_) {
      // Sent whatever became of the fetches, so a listener sees the run end even when nothing was
      // selected.
      send_progress(events_, false, total_, total_);
      // The cache lock above ended with its if statement; it has to be free, as
      // list_feeds_with_state takes it itself. If the list cannot be read, no feeds_changed is
      // sent.
      if (auto feeds = list_feeds_with_state(library_, &cache_, runtime().clock().utc_now()))
        events_.emit(events::EventName::feeds_changed, records::to_json(FeedsChanged{std::move(*feeds)}));
    }
    close();
  }

  // Reached by a stop as well as by the normal end. The check keeps the second from setting the
  // promise again, which would throw.
  void close() {
    if (ended())
      return;
    end();
    ended_.set_value();
  }

  FeedRefresher& refresher_;
  library_db::DbState& library_;
  FeedCache& cache_;
  events::EventSink& events_;
  const std::uint32_t interval_;
  const std::uint32_t total_;
  const bool announce_;
  std::promise<void> ended_;

  // On the run's queue only.
  std::vector<Pair> pairs_;
  std::vector<std::string> host_of_pair_;
  std::uint32_t done_ = 0;
  std::vector<OutcomeNote> notes_;
  std::vector<Deferred> deferred_;
};

std::expected<void, RefreshError> FeedRefresher::run(library_db::DbState& library, FeedCache& cache,
                                                     const RefreshScope& scope, events::EventSink& events) {
  // Held until the run has ended. A second caller waits here and chooses its feeds afterwards,
  // from the states the first run stored.
  const std::lock_guard run_lock(refresh_lock_);
  // Checked under the lock, so a caller that waited while the stop came leaves without a run, and
  // without an error.
  if (stopping_)
    return {};
  Selection chosen = TRY(due_feeds(library, cache, scope, runtime_.clock().utc_now()));
  const auto total = static_cast<std::uint32_t>(chosen.feeds.size());
  // A due pass that finds nothing stays silent, while a request is always answered with progress,
  // even 0 of 0.
  const bool announce = scope.kind != RefreshScope::due || total != 0;
  if (announce)
    send_progress(events, true, 0, total);
  auto run = std::make_shared<FeedRun>(*this, library, cache, events, std::move(chosen), announce);
  {
    const std::lock_guard lock(current_mutex_);
    // Set before stopping_ is read again below, while stop() sets stopping_ before it reads
    // current_. Whichever comes first, at least one side sees the other, so no stop is lost.
    current_ = run;
  }
  // A stop that came before the run was current.
  if (stopping_)
    run->stop();
  std::future<void> ended = run->launch();
  // The wait below relies on this. If the run's work is dropped, the run is destroyed with its
  // last reference, and its broken promise makes the future ready; a reference kept here would
  // leave the caller waiting.
  run.reset();
  // The caller waits, as it did for the whole run; the run holds no thread meanwhile.
  ended.wait();
  {
    const std::lock_guard lock(current_mutex_);
    current_.reset();
  }
  return {};
}

// Does not take refresh_lock_, which a run holds for its whole length. Nothing here sets stopping_
// back, so later calls of run return at once.
void FeedRefresher::stop() {
  stopping_ = true;
  std::shared_ptr<jobs::Run> run;
  {
    const std::lock_guard lock(current_mutex_);
    run = current_.lock();
  }
  if (run)
    run->stop();
}

// Each wait that answers false ends the loop.
void feed_loop(LoopWaits& waits, const LoopSteps& steps) {
  if (!waits.sleep(kLoopStartDelay))
    return;
  // Empty means run at the next pass, so the first pass checks the feeds at once, while the first
  // sweep comes kSweepGap after the start.
  std::optional<values::UtcTime> last_run;
  values::UtcTime last_pass = waits.now();
  values::UtcTime last_sweep = last_pass;
  for (;;) {
    if (!waits.wait_for_go())
      return;
    // A gap this long since the last pass means the loop was held up, as when the machine slept.
    // After a pause the due feeds are checked without waiting for kRunGap.
    if (waits.now() - last_pass > kWakeUpGap) {
      if (!waits.sleep(kWakeUpPause))
        return;
      last_run.reset();
    }
    if (!last_run || waits.now() - *last_run >= kRunGap) {
      if (auto ran = steps.run_due(); !ran)
        say("Checking feeds failed: " + refresh_error_message(ran.error()));
      // Set after a failed run too, so that one waits for kRunGap again. A failed sweep leaves
      // last_sweep alone and is tried at the next pass.
      last_run = waits.now();
    }
    if (waits.now() - last_sweep >= kSweepGap) {
      if (auto swept = steps.sweep(); !swept)
        say("Sweeping the feed cache failed: " + refresh_error_message(swept.error()));
      else
        last_sweep = waits.now();
    }
    // Taken after the work, so a long run or sweep does not count as a gap.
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
    // A failed read returns here; going on with an empty list would treat every feed as no longer
    // followed.
    followed = TRY(collect_feed_uids(**connection));
  }
  auto connection = cache.connection.lock();
  if (!connection)
    return std::unexpected(lock_failure("the feed cache lock"));
  TRY(sweep_feed_cache(**connection, followed, now));
  return {};
}

// 0 turns off repeated due fetches; otherwise 5 and 1440 are accepted, 4 and 1441 are not.
bool refresh_minutes_accepted(std::uint32_t minutes) { return minutes == 0 || (minutes >= 5 && minutes <= 1440); }

} // namespace tessalytack::feeds
