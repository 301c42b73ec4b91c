/*
 * Refreshes the previews of many bookmarks, one run at a time. Refresher::start() claims the place
 * under the control lock and chooses the bookmarks without it; launch() tells the first progress
 * before the run takes its first step. Each job goes from start_job() through its fetch, and for a
 * page that was read a library step, to complete(), which counts it and lets settle() decide
 * whether the run is over. finish() passes the ticket to run_ended(), which frees the place, tells
 * the last progress, hands failures to a link check and restarts with late additions. The counters
 * belong to the run's queue.
 */
#include "web/preview_refresh_run.hpp"

#include "io/runtime.hpp"
#include "jobs/run.hpp"
#include "records/library.hpp"
#include "url/url.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace tessalytack::web {

// How one bookmark ended. Only network_failed and no_site are told to the offline watch as
// failures; failed covers a refused request, an answer that is no page and a failed store.
enum class RefreshOutcome : std::uint8_t { updated, unchanged, failed, network_failed, no_site };

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamped(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Takes the library connection, so it must not be called with the control lock held. A missing
// connection and a failed query both come back as text.
std::expected<std::vector<RefreshTarget>, std::string> choose(library_db::DbState& state,
                                                              const RefreshSelection& selection) {
  auto connection = state.conn();
  if (!connection)
    return std::unexpected(std::string(kPoisoned));
  auto targets = bookmarks_to_refresh(**connection, selection);
  if (!targets)
    return std::unexpected(std::move(targets.error().message));
  return std::move(*targets);
}

// The group is kept beside the target so that complete() can name the site without parsing the
// address again.
struct Job {
  RefreshTarget target;
  std::string group;
};

// Waits on its own queue until the checker is free, then hands it the bookmarks; the Refresher's
// shut_down() stops the wait.
class LinkCheckHandOver final : public jobs::Run {
public:
  LinkCheckHandOver(io::Runtime& runtime, std::shared_ptr<Checker> checker, std::chrono::nanoseconds poll,
                    jobs::Coordinator::Ticket ticket, std::vector<std::int64_t> ids,
                    std::shared_ptr<library_db::DbState> state, events::EventSink& events)
      : Run(runtime, {}), checker_(std::move(checker)), poll_(poll), ticket_(std::move(ticket)), ids_(std::move(ids)),
        state_(std::move(state)), events_(events) {}

  // Comes back here after each pause until the checker is free. The stop is looked at first, so
  // that a stopped hand-over starts no check.
  void try_now() {
    if (stop_raised())
      return finish();
    if (checker_->is_running()) {
      // A pause that did not run its full time ends the hand-over instead of asking the checker
      // again.
      pause(poll_, [self = shared<LinkCheckHandOver>()](bool elapsed) {
        if (!elapsed)
          return self->finish();
        self->try_now();
      });
      return;
    }
    (void)checker_->start(std::move(state_), events_, std::move(ids_), false);
    finish();
  }

private:
  // The ticket goes last, so that whoever waits for it finds this hand-over already ended.
  void finish() {
    end();
    ticket_.release();
  }

  std::shared_ptr<Checker> checker_;
  std::chrono::nanoseconds poll_;
  // Held until finish(), so that waiting for the Refresher to be idle covers the wait for the
  // checker too.
  jobs::Coordinator::Ticket ticket_;
  std::vector<std::int64_t> ids_;
  std::shared_ptr<library_db::DbState> state_;
  events::EventSink& events_;
};

} // namespace

// A run's steps run on its queue; its inbox is the one part later starts touch.
class RefreshRun final : public jobs::Run {
public:
  RefreshRun(Refresher& refresher, std::shared_ptr<library_db::DbState> state, events::EventSink& events,
             jobs::Coordinator::Ticket ticket)
      : Run(refresher.runtime(), {.slots = std::uint32_t(refresher.options().limits.max_in_flight), .per_host = 1}),
        refresher_(refresher), limits_(refresher.options().limits), state_(std::move(state)), events_(events),
        ticket_(std::move(ticket)) {}

  [[nodiscard]] const std::shared_ptr<library_db::DbState>& state() const { return state_; }
  [[nodiscard]] events::EventSink& events() const { return events_; }

  // Starts the run on its queue with the first progress it told.
  void launch(PreviewRefreshProgress first, std::vector<url::Url> known_good, std::vector<RefreshTarget> targets) {
    // Moves the start values onto the queue, where later steps use them without a lock. launched_
    // must be set before take_inbox(), which does nothing without it, and settle() comes last so
    // that a run without targets ends at once.
    post([self = shared<RefreshRun>(), first = std::move(first), known_good = std::move(known_good),
          targets = std::move(targets)]() mutable {
      self->base_ = std::move(first);
      self->watch_.emplace(self->limits_.offline_after, std::move(known_good), self->limits_.offline_sites);
      // Counts accepted targets, so a list that names an id twice gives a lower total than the
      // first progress told.
      self->total_ = self->enqueue(std::move(targets));
      self->launched_ = true;
      self->take_inbox();
      self->settle();
    });
  }

  // The start that began the run failed before it launched.
  [[nodiscard]] jobs::Coordinator::Ticket take_ticket() { return std::move(ticket_); }

  // False when the run already closed its inbox.
  bool send(std::vector<RefreshTarget> targets) {
    {
      // The check and the push share one lock with close_inbox(), so a list is either refused or
      // found by the run or by close_inbox(); it cannot fall between them.
      const std::lock_guard lock(inbox_mutex_);
      if (!inbox_open_)
        return false;
      inbox_.push_back(std::move(targets));
    }
    // A step that finds the inbox already emptied by an earlier one does nothing.
    post([self = shared<RefreshRun>()] { self->take_inbox(); });
    return true;
  }
  // Closes the inbox and answers the ids of what still waits in it, in order.
  std::vector<std::int64_t> close_inbox() {
    // Only the ids are answered, as the next run chooses its targets from the library again.
    std::vector<std::int64_t> ids;
    const std::lock_guard lock(inbox_mutex_);
    inbox_open_ = false;
    for (const std::vector<RefreshTarget>& list : inbox_)
      for (const RefreshTarget& target : list)
        ids.push_back(target.id);
    inbox_.clear();
    return ids;
  }

private:
  // With none the run still takes work. Once ending_ is stopped it is not set back.
  enum class Ending : std::uint8_t { none, done, stopped, offline };

  // The stop is taken in turn with the other steps, so that a network test under way ends first.
  void on_stop() override {
    post([self = shared<RefreshRun>()] {
      if (self->ending_ == Ending::none)
        self->ending_ = Ending::stopped;
      // Ends a run with nothing in flight right away; otherwise the last complete() does.
      self->settle();
    });
  }

  // Stopping, the run takes no new work: what waits in the inbox starts the next run.
  void take_inbox() {
    // Lists that arrive before the launch stay in the inbox until launch() has queued its own
    // targets.
    if (!launched_ || ending_ != Ending::none || stop_raised())
      return;
    std::deque<std::vector<RefreshTarget>> added;
    {
      // Swapped out under the lock, so that later starts do not wait while enqueue() parses
      // addresses.
      const std::lock_guard lock(inbox_mutex_);
      added = std::exchange(inbox_, {});
    }
    // A list whose bookmarks are all in the run already changes no count and tells no progress.
    for (std::vector<RefreshTarget>& list : added)
      if (const std::uint64_t accepted = enqueue(std::move(list)); accepted > 0) {
        total_ += accepted;
        publish();
      }
  }

  // Accepts an id once per run, even if its first fetch has finished. With 1 and 2 seen, the list
  // 2, 3, 3 queues only 3 and returns 1.
  std::uint64_t enqueue(std::vector<RefreshTarget> targets) {
    std::uint64_t accepted = 0;
    for (RefreshTarget& target : targets) {
      if (!seen_.insert(target.id).second)
        continue;
      std::string group = refresh_group_key(target.url, target.id);
      jobs_.push_back(Job{.target = std::move(target), .group = group});
      // The queue gets a position and not a pointer, because jobs_ may move its elements when it
      // grows.
      queue_job(std::move(group), jobs_.size() - 1);
      ++accepted;
    }
    return accepted;
  }

  // A job handed out after the run stopped taking work is dropped uncounted, so a stopped run can
  // end with done below total.
  void start_job(std::size_t job, io::HostLimit::Permit permit) override {
    if (ending_ != Ending::none)
      return;
    ++in_flight_;
    refresh_one(job, std::move(permit));
  }

  void publish() {
    // Once the library was replaced, a late step must not overwrite the progress that was set back
    // to idle.
    if (refresher_.discarding())
      return;
    PreviewRefreshProgress progress = counters();
    progress.state = PreviewRefreshState::running;
    refresher_.set_progress(progress);
    events_.emit(events::EventName::preview_refresh, records::to_json(progress));
  }

  // The state is only the one the run began with, so publish() and finish() each set their own.
  [[nodiscard]] PreviewRefreshProgress counters() const {
    return {.started_at = base_.started_at,
            .state = base_.state,
            .done = clamped(done_),
            .total = clamped(total_),
            .updated = clamped(updated_),
            .unchanged = clamped(unchanged_),
            .failed = clamped(failed_),
            .check_ids = {}};
  }

  // Fetches the page and, when it was read, stores its preview as one library step; the site's
  // slot is held until the run counted the outcome.
  void refresh_one(std::size_t job, io::HostLimit::Permit permit) {
    // This reference into jobs_ may dangle once a later start adds jobs, so the fetch's callback
    // captures a copy of the target.
    const RefreshTarget& target = jobs_[job].target;
    // An empty outcome means that the delivery was dropped uncalled. It still counts as failed, so
    // that in_flight_ goes down and the run can end.
    jobs::Completion<RefreshOutcome> delivery(
        shared_from_this(),
        [self = shared<RefreshRun>(), job, permit = std::move(permit)](std::optional<RefreshOutcome> outcome) mutable {
          self->complete(job, outcome.value_or(RefreshOutcome::failed));
        });
    refresher_.options().fetch(target.url, [delivery = std::move(delivery), self = shared<RefreshRun>(),
                                            target](PreviewFetchResult fetched) mutable {
      // Refused and NotPage say something about this page alone, while the last three outcomes may
      // mean that the network is gone. Only a page that was read goes on to the library.
      switch (fetched.outcome) {
      case PreviewFetchOutcome::Page:
        break;
      case PreviewFetchOutcome::Blocked:
        return delivery(RefreshOutcome::unchanged);
      case PreviewFetchOutcome::Refused:
      case PreviewFetchOutcome::NotPage:
        return delivery(RefreshOutcome::failed);
      case PreviewFetchOutcome::Timeout:
      case PreviewFetchOutcome::Failed:
        return delivery(RefreshOutcome::network_failed);
      case PreviewFetchOutcome::Unresolved:
        return delivery(RefreshOutcome::no_site);
      }
      // Taken before the call, because self is moved into the step and keeps the run alive until
      // the preview is stored.
      const io::Serial steps = self->state_->steps();
      steps.run([delivery = std::move(delivery), self = std::move(self), target,
                 preview = std::move(fetched.preview)]() mutable {
        delivery(self->store_refreshed_preview(target, preview));
      });
    });
  }

  RefreshOutcome store_refreshed_preview(const RefreshTarget& target, const records::PagePreview& preview) {
    auto connection = state_->conn();
    if (!connection)
      return RefreshOutcome::failed;
    // Looked at with the connection held. A restore holds it too while it reports the replaced
    // library, so no old preview can slip in between this check and the write.
    if (abandoned_ || refresher_.discarding())
      return RefreshOutcome::unchanged;
    const auto written = write_fetched_previews(**connection, target.id, target.url, preview);
    if (!written)
      return RefreshOutcome::failed;
    // Nothing was written, so no change is told.
    if (!*written)
      return RefreshOutcome::unchanged;
    const records::Bookmark& bookmark = **written;
    // The connection is still held here, so the sink must not wait for it.
    events_.emit(
        events::EventName::bookmark_changed,
        records::to_json(records::ChangeEvent{records::ChangeKind::updated, bookmark.id, bookmark.revision, bookmark}));
    return RefreshOutcome::updated;
  }

  // Ends the run once nothing is in flight and nothing waits, or once it stops taking work.
  void settle() {
    // Called after many steps, so ended() keeps finish() from running twice. A run stopped with 2
    // pages in flight and 10 queued ends when the second page is counted, and the 10 are left.
    if (!launched_ || ended() || in_flight_ > 0)
      return;
    if (ending_ == Ending::none && queued_jobs() > 0)
      return;
    finish(ending_ == Ending::none ? Ending::done : ending_);
  }

  // Counts one finished bookmark.
  void complete(std::size_t index, RefreshOutcome outcome) {
    // A stop raised counts before its own step comes: the run takes no new work from then on.
    if (ending_ == Ending::none && stop_raised())
      ending_ = Ending::stopped;
    // Must come before settle(), which would otherwise keep waiting for this very job.
    --in_flight_;
    const Job& job = jobs_[index];
    if (ending_ == Ending::none)
      job_ended(job.group);
    ++done_;
    OfflineWatch::Failure failure = OfflineWatch::Failure::none;
    switch (outcome) {
    case RefreshOutcome::updated:
      ++updated_;
      break;
    case RefreshOutcome::unchanged:
      ++unchanged_;
      break;
    case RefreshOutcome::failed:
      ++failed_;
      failed_ids_.push_back(job.target.id);
      break;
    // These failures go to the link check like the others, but are also told to the offline watch,
    // which keeps a missing site apart from other network failures.
    case RefreshOutcome::network_failed:
    case RefreshOutcome::no_site:
      ++failed_;
      failed_ids_.push_back(job.target.id);
      failure = outcome == RefreshOutcome::no_site ? OfflineWatch::Failure::no_site : OfflineWatch::Failure::network;
      break;
    }
    // Only a page that was read shows that the network answers; a blocked address was never asked.
    std::optional<url::Url> answered;
    if ((outcome == RefreshOutcome::updated || outcome == RefreshOutcome::unchanged) && job.target.url.size() >= 4 &&
        job.target.url.starts_with("http"))
      if (auto parsed = url::Url::parse(job.target.url))
        answered = std::move(*parsed);
    // The watch hears of each finished job, even while the run is stopping, but its advice is
    // followed only while the run still takes work.
    const OfflineWatch::Step step = watch_->after(job.group, failure, answered ? &*answered : nullptr);
    if (ending_ == Ending::none && step != OfflineWatch::Step::go_on) {
      if (step == OfflineWatch::Step::offline)
        return give_up();
      // The run does nothing else until the network answered or did not.
      hold();
      // Leaves without telling this bookmark's progress; the end of the test does so, either on an
      // answer or in give_up().
      return test_network(watch_->probe_list(), 0);
    }
    publish();
    settle();
  }

  // Fetches the addresses that answered lately, one after another, until one answers.
  void test_network(std::vector<url::Url> addresses, std::size_t next) {
    // Each failed probe calls this again with the next position, so an empty or used-up list means
    // offline. If the first of two addresses times out and the second answers with an error page,
    // the run goes on.
    if (next >= addresses.size())
      return give_up();
    // Copied out first, because the list is moved into the callback below.
    const std::string address = addresses[next].href();
    jobs::Completion<PreviewFetchOutcome> answer(
        shared_from_this(),
        [self = shared<RefreshRun>(), addresses = std::move(addresses),
         next](std::optional<PreviewFetchOutcome> got) mutable {
          // None: the fetch was dropped unanswered, the program is ending.
          if (!got || *got == PreviewFetchOutcome::Timeout || *got == PreviewFetchOutcome::Failed ||
              *got == PreviewFetchOutcome::Unresolved)
            return self->test_network(std::move(addresses), next + 1);
          self->watch_->answered();
          self->publish();
          self->resume();
          // The bookmark that led to the test may have been the last one, and then the run ends
          // here.
          self->settle();
        },
        true);
    refresher_.options().fetch(
        address, [answer = std::move(answer)](PreviewFetchResult fetched) mutable { answer(fetched.outcome); });
  }

  void give_up() {
    abandoned_ = true;
    // The failures of the streak are put down to the network and taken back; min() keeps the
    // unsigned count from wrapping. With 7 failed and a streak of 5, 2 remain. failed_ids_ can
    // stay as it is, since an offline run hands on no ids.
    failed_ -= std::min(failed_, watch_->streak());
    publish();
    finish(Ending::offline);
  }

  // Must run once, as it moves the ticket and the failed ids away. end() comes first, so that a
  // later settle() sees the run as ended.
  void finish(Ending how) {
    end();
    PreviewRefreshProgress last = counters();
    last.state = how == Ending::offline   ? PreviewRefreshState::offline
                 : how == Ending::stopped ? PreviewRefreshState::stopped
                                          : PreviewRefreshState::done;
    // A stopped or offline run leaves check_ids empty, and so starts no link check.
    if (how == Ending::done)
      last.check_ids = std::move(failed_ids_);
    refresher_.run_ended(std::move(ticket_), shared<RefreshRun>(), std::move(last), state_, events_);
  }

  // A plain reference: the Refresher must outlive the run, which is why shut_down() waits for it.
  Refresher& refresher_;
  const PreviewRefreshLimits limits_;
  const std::shared_ptr<library_db::DbState> state_;
  events::EventSink& events_;
  jobs::Coordinator::Ticket ticket_;
  // Work still in flight after the run gave up stores nothing.
  std::atomic<bool> abandoned_ = false;

  std::mutex inbox_mutex_;
  // The target lists later starts added, until the run closes its inbox at its end.
  bool inbox_open_ = true;                       // guarded by inbox_mutex_
  std::deque<std::vector<RefreshTarget>> inbox_; // guarded by inbox_mutex_

  // On the run's queue only.
  bool launched_ = false;
  // Supplies started_at and a state to counters(); its own counts are not read.
  PreviewRefreshProgress base_{};
  // Empty until the launch, which fills it before it queues the first job, so complete() can use
  // it unchecked.
  std::optional<OfflineWatch> watch_;
  // Only grows. Positions serve as job numbers, so entries must not be removed or reordered.
  std::vector<Job> jobs_;
  std::set<std::int64_t> seen_;
  std::size_t in_flight_ = 0;
  Ending ending_ = Ending::none;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t updated_ = 0;
  std::uint64_t unchanged_ = 0;
  std::uint64_t failed_ = 0;
  std::vector<std::int64_t> failed_ids_;
};

std::string refresh_group_key(std::string_view url, std::int64_t id) {
  const auto parsed = url::Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host().empty())
    return "#" + std::to_string(id);
  std::string_view host = parsed->host();
  while (host.starts_with("www."))
    host.remove_prefix(4);
  std::string key(host);
  // Changes A to Z only, so the key does not depend on the locale.
  std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return key;
}

std::shared_ptr<RefreshRun> Refresher::begin_run(const jobs::Coordinator::Lock& control,
                                                 std::shared_ptr<library_db::DbState> state,
                                                 events::EventSink& events) {
  // The ticket, the registered run and launching_ are set under one control lock, so that another
  // start sees all of them or none.
  auto run = std::make_shared<RefreshRun>(*this, std::move(state), events, runs_.occupy(control));
  runs_.set_run(control, run);
  launching_ = true;
  return run;
}

std::expected<PreviewRefreshProgress, std::string> Refresher::start(std::shared_ptr<library_db::DbState> state,
                                                                    events::EventSink& events,
                                                                    const RefreshSelection& selection, bool append) {
  jobs::Coordinator::Lock control = runs_.lock();
  // Goes round again when things may have changed while the control lock was free: after a wait,
  // or when another run took the place during the choice. The latter chooses the bookmarks anew.
  for (;;) {
    // Once closed, a start is no error; it answers the last progress and does nothing.
    if (runs_.closed(control))
      return progress();
    if (!runs_.occupied(control))
      break;
    if (!append) {
      // A run being started answers once it told its first progress.
      if (launching_) {
        runs_.wait(control);
        continue;
      }
      return progress();
    }
    // The choice takes the connection lock, which is never taken with the control lock held: a
    // restore holds the connection while it tells the Refresher that the library was replaced.
    control.unlock();
    auto targets = choose(*state, selection);
    if (!targets)
      return std::unexpected(std::move(targets.error()));
    control.lock();
    // The lock was released for the choice, so the active run is looked up again instead of being
    // remembered from before.
    if (const auto run = std::static_pointer_cast<RefreshRun>(runs_.run(control));
        run && run->send(std::move(*targets)))
      return progress();
    // The run ended meanwhile: these bookmarks start the next one.
    if (runs_.closed(control))
      return progress();
    if (runs_.occupied(control))
      continue;
    std::shared_ptr<RefreshRun> run = begin_run(control, std::move(state), events);
    return launch(control, std::move(run), std::move(*targets));
  }
  // The state is copied, since the choice and a possible restart below still need it.
  std::shared_ptr<RefreshRun> run = begin_run(control, state, events);
  // The place is already claimed, so no other run can begin during the choice; starts with
  // `append` put their bookmarks into this run's inbox.
  control.unlock();
  auto targets = choose(*state, selection);
  if (!targets) {
    jobs::Coordinator::Ticket ticket = run->take_ticket();
    std::vector<std::int64_t> added;
    control.lock();
    // Cleared under the same lock that frees the place, so that a start waiting for the first
    // progress wakes to a free place and begins its own run.
    launching_ = false;
    // What a later start added meanwhile is not lost with this start.
    added = run->close_inbox();
    ticket.vacate(control);
    control.unlock();
    runs_.changed();
    if (!added.empty())
      restart_with(std::move(added), state, events);
    return std::unexpected(std::move(targets.error()));
  }
  control.lock();
  return launch(control, std::move(run), std::move(*targets));
}

std::expected<PreviewRefreshProgress, std::string> Refresher::launch(jobs::Coordinator::Lock& control,
                                                                     std::shared_ptr<RefreshRun> run,
                                                                     std::vector<RefreshTarget> targets) {
  control.unlock();
  std::vector<url::Url> known_good;
  // Failing to get these addresses is not reported; the run then starts without any.
  if (auto connection = run->state()->conn()) {
    if (auto known = known_good_addresses(**connection))
      known_good = std::move(*known);
  }
  PreviewRefreshProgress first{.started_at = values::format_timestamp(runtime_.clock().utc_now()),
                               .state = PreviewRefreshState::running,
                               .total = clamped(targets.size())};
  // Told before the run is launched, so that it cannot overwrite a later progress of the run.
  set_progress(first);
  run->events().emit(events::EventName::preview_refresh, records::to_json(first));
  control.lock();
  // Cleared only now, because the starts waiting on it answer with the progress set above.
  launching_ = false;
  control.unlock();
  runs_.changed();
  run->launch(first, std::move(known_good), std::move(targets));
  return first;
}

void Refresher::run_ended(jobs::Coordinator::Ticket ticket, const std::shared_ptr<RefreshRun>& run,
                          PreviewRefreshProgress last, std::shared_ptr<library_db::DbState> state,
                          events::EventSink& events) {
  std::vector<std::int64_t> leftovers;
  {
    // start() adds to a run under this same lock, so bookmarks added at the last moment are either
    // among the leftovers or go to the next run.
    const jobs::Coordinator::Lock control = runs_.lock();
    leftovers = run->close_inbox();
    ticket.vacate(control);
  }
  runs_.changed();
  // Read once, so that the decisions below agree with each other even if the library is replaced
  // meanwhile.
  const bool discard = discarding();
  if (discard)
    last.check_ids.clear();
  if (!discard) {
    set_progress(last);
    events.emit(events::EventName::preview_refresh, records::to_json(last));
  }
  if (!last.check_ids.empty())
    check_links_after(std::move(last.check_ids), state, events);
  if (!discard && !leftovers.empty())
    restart_with(std::move(leftovers), std::move(state), events);
}

void Refresher::restart_with(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                             events::EventSink& events) {
  // Appends, so that if another start took the place first, these bookmarks join its run instead
  // of being dropped.
  if (auto started = start(std::move(state), events, RefreshSelection(std::move(ids)), true); !started)
    fmt::print(stderr, "Tessaly Tack: the bookmarks added to the preview refresh were not refreshed: {}\n",
               started.error());
}

void Refresher::check_links_after(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                                  events::EventSink& events) {
  if (!options_.checker)
    return;
  std::shared_ptr<LinkCheckHandOver> hand_over;
  {
    const jobs::Coordinator::Lock control = runs_.lock();
    // Checked under the same lock that adds to hand_overs_, so shut_down(), which closes first and
    // then copies the list, misses none.
    if (runs_.closed(control))
      return;
    hand_over = std::make_shared<LinkCheckHandOver>(runtime_, options_.checker, options_.limits.link_check_poll,
                                                    runs_.hold(control), std::move(ids), std::move(state), events);
    // Clears out finished hand-overs, so that the list does not grow with each run.
    std::erase_if(hand_overs_, [](const std::weak_ptr<jobs::Run>& each) { return each.expired(); });
    hand_overs_.push_back(hand_over);
  }
  // The step holds a shared pointer because hand_overs_ holds only weak ones and would not keep
  // the hand-over alive.
  hand_over->post([hand_over] { hand_over->try_now(); });
}

void Refresher::stop() { runs_.stop(); }

bool Refresher::is_running() const { return runs_.running(); }

PreviewRefreshProgress Refresher::progress() const { return progress_.get(); }

void Refresher::set_progress(const PreviewRefreshProgress& progress) { progress_.set(progress); }

// The reset comes second: a run not yet told to discard could publish over the idle progress.
void Refresher::library_replaced() {
  runs_.library_replaced();
  progress_.reset();
}

void Refresher::shut_down() {
  // Closed first, so that no hand-over is made after those stopped here.
  runs_.close();
  std::vector<std::weak_ptr<jobs::Run>> hand_overs;
  {
    // Copied, so that the hand-overs are stopped without the control lock held.
    const jobs::Coordinator::Lock control = runs_.lock();
    hand_overs = hand_overs_;
  }
  for (const std::weak_ptr<jobs::Run>& each : hand_overs)
    if (const std::shared_ptr<jobs::Run> hand_over = each.lock())
      hand_over->stop();
  // Waits, so it comes after the stops above; a hand-over left running would hold it up for as
  // long as the checker is busy.
  runs_.shut_down();
}

void Refresher::wait_until_idle() { runs_.wait_until_idle(); }

} // namespace tessalytack::web
