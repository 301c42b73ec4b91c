#include "web/preview_refresh_run.hpp"

#include "io/runtime.hpp"
#include "records/library.hpp"
#include "url/url.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <utility>

namespace tessalytack::web {

enum class RefreshOutcome : std::uint8_t { updated, unchanged, failed, network_failed, no_site };

// A finished bookmark: its job, and its outcome unless its work was dropped unfinished.
struct Completed {
  std::size_t job = 0;
  std::optional<RefreshOutcome> outcome{};
};

struct RefreshSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  // The run gave up: work still in flight stores nothing.
  std::atomic<bool> abandoned = false;
  // The target lists later starts added, until the run closes its inbox at its end.
  bool inbox_open = true;
  std::deque<std::vector<RefreshTarget>> inbox;
  std::deque<Completed> finished;

  void raise() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  // False when the run already closed its inbox.
  bool send(std::vector<RefreshTarget> targets) {
    {
      const std::lock_guard lock(mutex);
      if (!inbox_open)
        return false;
      inbox.push_back(std::move(targets));
    }
    changed.notify_all();
    return true;
  }
  // Closes the inbox and answers the ids of what still waits in it, in order.
  std::vector<std::int64_t> close_inbox() {
    std::vector<std::int64_t> ids;
    const std::lock_guard lock(mutex);
    inbox_open = false;
    for (const std::vector<RefreshTarget>& list : inbox)
      for (const RefreshTarget& target : list)
        ids.push_back(target.id);
    inbox.clear();
    return ids;
  }
  void deliver(Completed done) {
    {
      const std::lock_guard lock(mutex);
      finished.push_back(done);
    }
    changed.notify_all();
  }
};

namespace {

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

std::uint32_t clamped(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Hands a bookmark's outcome to the run; work dropped before it finished (the runtime stopping)
// still reports, so that the run never waits for it.
class Delivery {
public:
  Delivery(std::shared_ptr<RefreshSignal> signal, std::size_t job) : signal_(std::move(signal)), job_(job) {}
  Delivery(Delivery&& other) noexcept : signal_(std::move(other.signal_)), job_(other.job_) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (signal_)
      signal_->deliver({.job = job_});
  }
  void operator()(RefreshOutcome outcome) {
    std::exchange(signal_, nullptr)->deliver({.job = job_, .outcome = outcome});
  }
  [[nodiscard]] const RefreshSignal& signal() const { return *signal_; }

private:
  std::shared_ptr<RefreshSignal> signal_;
  std::size_t job_;
};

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

struct Job {
  RefreshTarget target;
  std::string group;
};

class RefreshRun {
public:
  RefreshRun(Refresher& refresher, std::shared_ptr<library_db::DbState> state, events::EventSink& events,
             std::shared_ptr<RefreshSignal> signal, PreviewRefreshProgress base, std::vector<url::Url> known_good)
      : refresher_(refresher), limits_(refresher.options().limits), state_(std::move(state)), events_(events),
        signal_(std::move(signal)), base_(std::move(base)),
        watch_(limits_.offline_after, std::move(known_good), limits_.offline_sites) {}

  void run(std::vector<RefreshTarget> targets) {
    total_ = enqueue(std::move(targets));
    const Ending how = loop();
    finish(how);
  }

  // The task never ran (the runtime was stopping): the Refresher must not think a run is active.
  void abandon() { finish(Ending::stopped); }

private:
  enum class Ending : std::uint8_t { none, done, stopped, offline };

  std::uint64_t enqueue(std::vector<RefreshTarget> targets) {
    std::uint64_t accepted = 0;
    for (RefreshTarget& target : targets) {
      if (!seen_.insert(target.id).second)
        continue;
      std::string group = refresh_group_key(target.url, target.id);
      auto [found, added] = groups_.try_emplace(group);
      if (found->second.empty())
        ready_.push_back(group);
      jobs_.push_back(Job{.target = std::move(target), .group = std::move(group)});
      found->second.push_back(jobs_.size() - 1);
      ++accepted;
    }
    return accepted;
  }

  void publish() {
    if (refresher_.discarding())
      return;
    PreviewRefreshProgress progress = counters();
    progress.state = PreviewRefreshState::running;
    refresher_.set_progress(progress);
    events_.emit(events::EventName::preview_refresh, records::to_json(progress));
  }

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

  void start_ready() {
    while (in_flight_ < limits_.max_in_flight && !ready_.empty()) {
      const std::string group = std::move(ready_.front());
      ready_.pop_front();
      auto& queue = groups_[group];
      if (queue.empty())
        continue;
      const std::size_t job = queue.front();
      queue.pop_front();
      ++in_flight_;
      refresh_one(job);
    }
  }

  // Fetches the page and, when it was read, stores its preview as one library step.
  void refresh_one(std::size_t job) {
    const RefreshTarget& target = jobs_[job].target;
    refresher_.options().fetch(target.url, [delivery = Delivery(signal_, job), refresher = &refresher_, state = state_,
                                            events = &events_, target](PreviewFetchResult fetched) mutable {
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
      const io::Serial steps = state->steps();
      steps.run([delivery = std::move(delivery), refresher, state = std::move(state), events, target,
                 preview = std::move(fetched.preview)]() mutable {
        delivery(store_refreshed_preview(delivery.signal(), *refresher, *state, *events, target, preview));
      });
    });
  }

  static RefreshOutcome store_refreshed_preview(const RefreshSignal& signal, const Refresher& refresher,
                                                library_db::DbState& state, events::EventSink& events,
                                                const RefreshTarget& target, const records::PagePreview& preview) {
    auto connection = state.conn();
    if (!connection)
      return RefreshOutcome::failed;
    // The Refresher outlives every run that was not abandoned.
    if (signal.abandoned || refresher.discarding())
      return RefreshOutcome::unchanged;
    const auto written = write_fetched_previews(**connection, target.id, target.url, preview);
    if (!written)
      return RefreshOutcome::failed;
    if (!*written)
      return RefreshOutcome::unchanged;
    const records::Bookmark& bookmark = **written;
    events.emit(
        events::EventName::bookmark_changed,
        records::to_json(records::ChangeEvent{records::ChangeKind::updated, bookmark.id, bookmark.revision, bookmark}));
    return RefreshOutcome::updated;
  }

  // Waits for a finished bookmark, or while the run takes new work also for its stop or added
  // targets; answers the finished one, if that is what came.
  std::optional<Completed> wait_run_event(bool taking_work) {
    std::unique_lock lock(signal_->mutex);
    signal_->changed.wait(lock, [&] {
      return !signal_->finished.empty() || (taking_work && (signal_->stop || !signal_->inbox.empty()));
    });
    if (signal_->finished.empty())
      return std::nullopt;
    const Completed done = signal_->finished.front();
    signal_->finished.pop_front();
    return done;
  }

  Ending loop() {
    for (;;) {
      if (ending_ == Ending::none) {
        std::deque<std::vector<RefreshTarget>> added;
        {
          const std::lock_guard lock(signal_->mutex);
          if (signal_->stop)
            ending_ = Ending::stopped;
          else
            added = std::exchange(signal_->inbox, {});
        }
        for (std::vector<RefreshTarget>& list : added)
          if (const std::uint64_t accepted = enqueue(std::move(list)); accepted > 0) {
            total_ += accepted;
            publish();
          }
      }
      if (ending_ == Ending::none)
        start_ready();
      if (in_flight_ == 0)
        return ending_ == Ending::none ? Ending::done : ending_;
      if (const auto done = wait_run_event(ending_ == Ending::none))
        if (complete(*done))
          return Ending::offline;
    }
  }

  // Counts one finished bookmark; true when the run gives up as offline.
  bool complete(const Completed& done) {
    --in_flight_;
    const Job& job = jobs_[done.job];
    if (!groups_[job.group].empty())
      ready_.push_back(job.group);
    ++done_;
    const RefreshOutcome outcome = done.outcome.value_or(RefreshOutcome::failed);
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
    const OfflineWatch::Step step = watch_.after(job.group, failure, answered ? &*answered : nullptr);
    if (ending_ == Ending::none && step != OfflineWatch::Step::go_on) {
      if (step == OfflineWatch::Step::offline || !network_answers(watch_.probe_list())) {
        give_up();
        return true;
      }
      watch_.answered();
    }
    publish();
    return false;
  }

  // Fetches the addresses that answered lately, one after another, until one answers; the run does
  // nothing else meanwhile.
  bool network_answers(const std::vector<url::Url>& addresses) {
    for (const url::Url& address : addresses) {
      std::promise<PreviewFetchOutcome> answer;
      std::future<PreviewFetchOutcome> outcome = answer.get_future();
      refresher_.options().fetch(address.href(), [answer = std::move(answer)](PreviewFetchResult fetched) mutable {
        answer.set_value(fetched.outcome);
      });
      try {
        const PreviewFetchOutcome got = outcome.get();
        if (got != PreviewFetchOutcome::Timeout && got != PreviewFetchOutcome::Failed &&
            got != PreviewFetchOutcome::Unresolved)
          return true;
      } catch (const std::future_error&) {
        // The fetch was dropped unanswered: the program is ending.
      }
    }
    return false;
  }

  void give_up() {
    signal_->abandoned = true;
    failed_ -= std::min(failed_, watch_.streak());
    publish();
  }

  void finish(Ending how) {
    PreviewRefreshProgress last = counters();
    last.state = how == Ending::offline   ? PreviewRefreshState::offline
                 : how == Ending::stopped ? PreviewRefreshState::stopped
                                          : PreviewRefreshState::done;
    if (how == Ending::done)
      last.check_ids = std::move(failed_ids_);
    refresher_.run_ended(signal_, std::move(last), std::move(state_), events_);
  }

  Refresher& refresher_;
  const PreviewRefreshLimits limits_;
  std::shared_ptr<library_db::DbState> state_;
  events::EventSink& events_;
  std::shared_ptr<RefreshSignal> signal_;
  const PreviewRefreshProgress base_;
  OfflineWatch watch_;

  std::vector<Job> jobs_;
  std::set<std::int64_t> seen_;
  std::map<std::string, std::deque<std::size_t>> groups_;
  std::deque<std::string> ready_;
  std::size_t in_flight_ = 0;
  Ending ending_ = Ending::none;
  std::uint64_t done_ = 0;
  std::uint64_t total_ = 0;
  std::uint64_t updated_ = 0;
  std::uint64_t unchanged_ = 0;
  std::uint64_t failed_ = 0;
  std::vector<std::int64_t> failed_ids_;
};

// Runs `body` as a task; `gone` runs once the task ended, also when the runtime drops it unrun.
template <class Body, class Gone> void run_counted(io::Runtime& runtime, Body body, Gone gone) {
  struct Guard {
    Gone gone;
    explicit Guard(Gone g) : gone(std::move(g)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { gone(); }
  };
  runtime.run_task([guard = std::make_shared<Guard>(std::move(gone)), body = std::move(body)]() mutable { body(); });
}

} // namespace

std::string refresh_group_key(std::string_view url, std::int64_t id) {
  const auto parsed = url::Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host().empty())
    return "#" + std::to_string(id);
  std::string_view host = parsed->host();
  while (host.starts_with("www."))
    host.remove_prefix(4);
  std::string key(host);
  std::ranges::transform(key, key.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return key;
}

std::shared_ptr<RefreshSignal> Refresher::begin_run() {
  slot_ = std::make_shared<RefreshSignal>();
  launching_ = true;
  discard_ = false;
  ++active_;
  return slot_;
}

std::expected<PreviewRefreshProgress, std::string> Refresher::start(std::shared_ptr<library_db::DbState> state,
                                                                    events::EventSink& events,
                                                                    const RefreshSelection& selection, bool append) {
  std::unique_lock control(control_);
  for (;;) {
    if (shut_down_)
      return progress();
    if (!slot_)
      break;
    if (!append) {
      // A run being started answers once it told its first progress.
      if (launching_) {
        changed_.wait(control);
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
    if (slot_ && slot_->send(std::move(*targets)))
      return progress();
    // The run ended meanwhile: these bookmarks start the next one.
    if (shut_down_)
      return progress();
    if (slot_)
      continue;
    std::shared_ptr<RefreshSignal> signal = begin_run();
    return launch(control, std::move(signal), std::move(state), events, std::move(*targets));
  }
  std::shared_ptr<RefreshSignal> signal = begin_run();
  control.unlock();
  auto targets = choose(*state, selection);
  if (!targets) {
    std::vector<std::int64_t> added;
    {
      const std::lock_guard lock(control_);
      slot_.reset();
      launching_ = false;
      // What a later start added meanwhile is not lost with this start.
      added = signal->close_inbox();
    }
    changed_.notify_all();
    if (!added.empty())
      restart_with(std::move(added), state, events);
    run_gone();
    return std::unexpected(std::move(targets.error()));
  }
  control.lock();
  return launch(control, std::move(signal), std::move(state), events, std::move(*targets));
}

std::expected<PreviewRefreshProgress, std::string> Refresher::launch(std::unique_lock<std::mutex>& control,
                                                                     std::shared_ptr<RefreshSignal> signal,
                                                                     std::shared_ptr<library_db::DbState> state,
                                                                     events::EventSink& events,
                                                                     std::vector<RefreshTarget> targets) {
  control.unlock();
  std::vector<url::Url> known_good;
  if (auto connection = state->conn()) {
    if (auto known = known_good_addresses(**connection))
      known_good = std::move(*known);
  }
  PreviewRefreshProgress first{
      .started_at = values::now_timestamp(), .state = PreviewRefreshState::running, .total = clamped(targets.size())};
  set_progress(first);
  events.emit(events::EventName::preview_refresh, records::to_json(first));
  {
    const std::lock_guard lock(control_);
    launching_ = false;
  }
  changed_.notify_all();
  struct Launch {
    std::shared_ptr<RefreshRun> run;
    ~Launch() {
      if (run)
        run->abandon();
    }
  };
  auto launched = std::make_shared<Launch>();
  launched->run =
      std::make_shared<RefreshRun>(*this, std::move(state), events, std::move(signal), first, std::move(known_good));
  runtime_.run_task([launched, targets = std::move(targets)]() mutable {
    std::exchange(launched->run, nullptr)->run(std::move(targets));
  });
  return first;
}

void Refresher::run_ended(const std::shared_ptr<RefreshSignal>& signal, PreviewRefreshProgress last,
                          std::shared_ptr<library_db::DbState> state, events::EventSink& events) {
  std::vector<std::int64_t> leftovers;
  {
    const std::lock_guard lock(control_);
    if (slot_ == signal)
      slot_.reset();
    leftovers = signal->close_inbox();
  }
  changed_.notify_all();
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
  run_gone();
}

void Refresher::restart_with(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                             events::EventSink& events) {
  if (auto started = start(std::move(state), events, RefreshSelection(std::move(ids)), true); !started)
    fmt::print(stderr, "Tessaly Tack: the bookmarks added to the preview refresh were not refreshed: {}\n",
               started.error());
}

void Refresher::check_links_after(std::vector<std::int64_t> ids, std::shared_ptr<library_db::DbState> state,
                                  events::EventSink& events) {
  if (!options_.checker)
    return;
  {
    const std::lock_guard lock(control_);
    if (shut_down_)
      return;
    ++active_;
  }
  run_counted(
      runtime_,
      [this, ids = std::move(ids), state = std::move(state), &events]() mutable {
        {
          std::unique_lock control(control_);
          while (!shut_down_ && options_.checker->is_running())
            changed_.wait_for(control, options_.limits.link_check_poll);
          if (shut_down_)
            return;
        }
        (void)options_.checker->start(std::move(state), events, std::move(ids), false);
      },
      [this] { run_gone(); });
}

void Refresher::stop() {
  std::shared_ptr<RefreshSignal> signal;
  {
    const std::lock_guard lock(control_);
    signal = slot_;
  }
  if (signal)
    signal->raise();
}

bool Refresher::is_running() const {
  const std::lock_guard lock(control_);
  return slot_ != nullptr;
}

PreviewRefreshProgress Refresher::progress() const {
  const std::lock_guard lock(progress_mutex_);
  return progress_;
}

void Refresher::set_progress(const PreviewRefreshProgress& progress) {
  // A run of the replaced library may publish once more before it sees its stop.
  if (discard_)
    return;
  const std::lock_guard lock(progress_mutex_);
  progress_ = progress;
}

void Refresher::library_replaced() {
  discard_ = true;
  stop();
  const std::lock_guard lock(progress_mutex_);
  progress_ = {};
}

void Refresher::run_gone() {
  {
    const std::lock_guard lock(control_);
    --active_;
  }
  changed_.notify_all();
}

void Refresher::shut_down() {
  {
    const std::lock_guard lock(control_);
    shut_down_ = true;
  }
  changed_.notify_all();
  stop();
  wait_until_idle();
}

void Refresher::wait_until_idle() {
  std::unique_lock control(control_);
  changed_.wait(control, [this] { return active_ == 0; });
}

} // namespace tessalytack::web
