/*
 * Runs a check over bookmark addresses in the background and reports its progress. Checker::start
 * claims the single run slot, chooses the targets under the connection lock and hands a Run to the
 * runtime. The run queues its jobs by host, starts checks while there is room, and waits on
 * RunSignal, where checks deliver their probes and a stop is raised. Each probe passes the
 * OfflineWatch first and then the LinkCheckRecorder, which sends records in batches through
 * BatchChannel to a writer thread. At the end the run flushes, joins the writer, settles settings
 * and progress, and only then gives up the slot and reports itself gone.
 */
#include "web/link_check_run.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "io/runtime.hpp"
#include "library_db/db_state.hpp"
#include "library_db/settings.hpp"
#include "records/json_form.hpp"
#include "values/timestamp.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <map>
#include <queue>
#include <thread>
#include <tuple>

namespace tessalytack::web {

// A finished check: its job, and its probe unless the check itself ended abnormally (its task was
// dropped); the known-good probes of the offline test come as kProbeJob.
struct Finished {
  std::size_t job = 0;
  std::optional<net::LinkProbe> probe{};
};

// The meeting point of the threads of one run: checks deliver results here, the writer and
// Checker::stop raise the stop, and the run sleeps on `changed`. `stop` and `finished` are read
// and written under `mutex`. Each start makes a new signal, because `stop` is not lowered again.
struct RunSignal {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  std::deque<Finished> finished;

  void raise() {
    {
      const std::lock_guard lock(mutex);
      stop = true;
    }
    changed.notify_all();
  }
  void deliver(Finished done) {
    {
      const std::lock_guard lock(mutex);
      finished.push_back(std::move(done));
    }
    changed.notify_all();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";
constexpr std::string_view kWriterStopped = "the writer of results stopped";

// One address of each of the three sites whose last ok check of their present address is the
// newest; SQLite takes the bare column from the row of the aggregate's maximum.
constexpr std::string_view kKnownGood = "SELECT b.url FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
                                        "WHERE l.outcome = 'ok' AND l.url = b.url AND b.deleted_at IS NULL "
                                        "GROUP BY b.domain ORDER BY max(l.checked_at) DESC LIMIT 3";

// The ids arrive as one JSON array in a single parameter, so their number does not change the
// statement. Ids that are unknown or in the trash drop out and repeated ones collapse: [7,3,7]
// gives rows 3 and 7.
constexpr std::string_view kChosenTargets = "SELECT id, url FROM bookmarks WHERE id IN (SELECT value FROM "
                                            "json_each(?1)) AND deleted_at IS NULL ORDER BY id";

constexpr std::string_view kLiveCount = "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL";
constexpr std::string_view kForgetSetting = "DELETE FROM app_settings WHERE key = ?1";

// Marks a probe of the offline test in the shared queue of finished checks; it is the largest
// size_t, so it cannot be an index into the jobs.
constexpr std::size_t kProbeJob = std::numeric_limits<std::size_t>::max();

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

// Two addresses of one http host, one with ":80" and one without, are one host here.
std::string host_and_port(const url::Url& address) {
  // A scheme whose default port is reported as negative counts as port 0, so its addresses still
  // compare by host.
  const int port = address.port() ? int(*address.port()) : std::max(0, url::default_port(address.scheme()));
  return lower_ascii(address.host()) + ":" + std::to_string(port);
}

// Any other kind of probe, even an error status from a site, breaks a streak of failures in the
// OfflineWatch.
bool is_network_failure(const net::LinkProbe& probe) {
  return probe.kind == net::LinkProbe::NoSite || probe.kind == net::LinkProbe::Timeout || probe.kind == net::LinkProbe::Network;
}

// Saturates where a plain cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t clamped(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// Hands a check's probe to the run; a check dropped before it answered (the runtime stopping)
// still reports, so that the run never waits for it.
class Delivery {
public:
  Delivery(std::shared_ptr<RunSignal> signal, std::size_t job) : signal_(std::move(signal)), job_(job) {}
  // Moving takes the signal out of the source, so the destructor of the moved-from object delivers
  // nothing; otherwise one check would be reported twice.
  Delivery(Delivery&& other) noexcept : signal_(std::move(other.signal_)), job_(other.job_) {}
  Delivery& operator=(Delivery&&) = delete;
  ~Delivery() {
    if (signal_)
      signal_->deliver({.job = job_});
  }
  void operator()(net::LinkProbe probe) {
    // Emptying signal_ before delivering keeps the destructor from sending a second, probe-less
    // result for the same job.
    std::exchange(signal_, nullptr)->deliver({.job = job_, .probe = std::move(probe)});
  }

private:
  std::shared_ptr<RunSignal> signal_;
  std::size_t job_;
};

// The writer thread's inbox: batches of records, closed by the run.
struct BatchChannel {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::vector<LinkCheckRecord>> batches;
  bool closed = false;
  // The writer ended early; what is sent now is lost.
  bool receiver_gone = false;

  // Batches sent after the writer has hung up are dropped here, so they do not pile up in a queue
  // that nobody reads.
  void send(std::vector<LinkCheckRecord> batch) {
    {
      const std::lock_guard lock(mutex);
      if (receiver_gone)
        return;
      batches.push_back(std::move(batch));
    }
    arrived.notify_one();
  }
  void close() {
    {
      const std::lock_guard lock(mutex);
      closed = true;
    }
    arrived.notify_one();
  }
  // Blocks until a batch or the close arrives. Batches still queued at the close are handed out
  // first; none comes back only when the channel is closed and empty, so closing loses no record.
  std::optional<std::vector<LinkCheckRecord>> receive() {
    std::unique_lock lock(mutex);
    arrived.wait(lock, [this] { return closed || !batches.empty(); });
    if (batches.empty())
      return std::nullopt;
    auto batch = std::move(batches.front());
    batches.pop_front();
    return batch;
  }
  void hang_up() {
    const std::lock_guard lock(mutex);
    receiver_gone = true;
    batches.clear();
  }
};

// Stores batches until the run closes the channel; the first failed batch stops the run.
std::optional<std::string> link_check_writer(BatchChannel& channel, const Checker& checker, library_db::DbState& state,
                                             RunSignal& signal, std::atomic<std::uint64_t>& written) {
  // Waiting for a batch happens outside the connection's scope: the connection is taken anew for
  // each batch and released before the next wait, so other users of the database get their turn.
  while (auto batch = channel.receive()) {
    auto connection = state.conn();
    if (!connection) {
      signal.raise();
      return std::string(kPoisoned);
    }
    // Asked after the connection was obtained, so that a library replaced during that wait is
    // noticed and records of the old one are not written into the new one.
    if (checker.discarding())
      continue;
    if (auto stored = store_link_check(**connection, *batch, values::now_timestamp()); !stored) {
      signal.raise();
      return stored.error().message;
    }
    // Counts stored batches, not records; the recorder only looks at whether the number has
    // changed.
    ++written;
  }
  return std::nullopt;
}

struct Job {
  std::string address;
  std::int64_t id = 0;
  url::Url url;
  // The lowercase host without its port, the key for spacing out checks: two ports of one host
  // share one queue and one gap. The OfflineWatch tells sites apart by host and port instead.
  std::string host;
};

// The targets and facts a start chose for its run.
struct RunInput {
  std::vector<LinkTarget> targets;
  std::vector<url::Url> known_good;
  // Bookmarks that already had a current check when the run was chosen; zero when particular ids
  // were asked for.
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool whole_library = false;
};

// One run from first to last, used by the single task that calls run(). Either run() or abandon()
// must be called exactly once, since both give back the slot and the count that Checker::start
// took. The writer thread uses this object too, so it has to be joined before the object goes.
class Run {
public:
  Run(Checker& checker, std::shared_ptr<library_db::DbState> state, events::EventSink& events,
      std::shared_ptr<RunSignal> signal, RunInput input)
      : checker_(checker), limits_(checker.options().limits), state_(std::move(state)), events_(events),
        signal_(std::move(signal)), input_(std::move(input)),
        watch_(limits_.offline_after, std::move(input_.known_good)) {}

  void run() {
    started_ = Clock::now();
    publish({.state = LinkCheckState::running, .done = clamped(input_.done), .total = clamped(input_.total)});
    start_writer();
    // The writer has to be started first, because the outlets copy channel_ and written_, which
    // start_writer creates.
    recorder_.emplace(
        input_.done, input_.total, started_,
        LinkCheckRecorder::Outlets{
            .send = [channel = channel_](std::vector<LinkCheckRecord> batch) { channel->send(std::move(batch)); },
            .publish = [this](const LinkCheckProgress& progress) { publish(progress); },
            .written = [written = written_] { return written->load(); },
            .now = [] { return Clock::now(); }});
    const Clock::time_point now = Clock::now();
    for (LinkTarget& target : input_.targets) {
      auto parsed = url::Url::parse(target.url);
      // An address without a host cannot be asked over the network; it is recorded as local at
      // once and counts as finished without becoming a job.
      if (!parsed || !parsed->has_host() || parsed->host().empty()) {
        recorder_->record(++finished_, make_link_check_record(target.url, target.id, {.kind = net::LinkProbe::Local}));
        continue;
      }
      std::string host = lower_ascii(parsed->host());
      jobs_.push_back(
          Job{.address = std::move(target.url), .id = target.id, .url = std::move(*parsed), .host = std::move(host)});
      enqueue(jobs_.size() - 1, now);
    }
    auto client = build_link_check_client(limits_, checker_.options().resolve);
    // Built after the local records are made, so a client that cannot be built still leaves those
    // stored: end() flushes them.
    if (!client)
      return end(End::client_error, client.error());
    client_ = std::move(*client);
    end(loop(), std::nullopt);
  }

  // The task never ran (the runtime was stopping): the Checker must not think a run is active.
  void abandon() {
    checker_.run_ended();
    checker_.run_gone();
  }

private:
  enum class End : std::uint8_t { finished, stopped, offline, client_error };
  using Entry = std::tuple<Clock::time_point, std::uint64_t, std::string>;

  void publish(const LinkCheckProgress& progress) {
    checker_.set_progress(progress);
    events_.emit(events::EventName::link_check, records::to_json(progress));
  }

  void start_writer() {
    channel_ = std::make_shared<BatchChannel>();
    written_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // An exception leaving a std::thread's function would end the process, so it becomes an error
    // text here. hang_up comes last on both paths, so that the run's later sends are dropped.
    // writer_error_ has no lock: the run reads it only after the join.
    writer_ = std::thread([this, channel = channel_, written = written_] {
      try {
        writer_error_ = link_check_writer(*channel, checker_, *state_, *signal_, *written);
      } catch (...) {
        writer_error_ = std::string(kWriterStopped);
      }
      channel->hang_up();
    });
  }

  // Keeps one heap entry for a host that has waiting jobs and no check in flight. Only the first
  // job of a host adds the entry; the next entry comes from handle(), after the check before it
  // ended. So a host has at most one check of a job in flight. It relies on jobs being queued only
  // while nothing is in flight, as run() and the retry pass do.
  void enqueue(std::size_t job, Clock::time_point ready_at) {
    auto [found, added] = hosts_.try_emplace(jobs_[job].host);
    if (found->second.empty())
      heap_.emplace(ready_at, ++sequence_, found->first);
    found->second.push_back(job);
    ++queued_;
  }

  void start_ready_checks(Clock::time_point now) {
    // The heap's top is the earliest time, and equal times go by sequence number, so hosts queued
    // at the same moment start in the order they were queued.
    while (in_flight_ < limits_.max_in_flight && !heap_.empty() && std::get<0>(heap_.top()) <= now) {
      const std::string host = std::get<2>(heap_.top());
      heap_.pop();
      const auto found = hosts_.find(host);
      if (found == hosts_.end() || found->second.empty())
        continue;
      const std::size_t job = found->second.front();
      found->second.pop_front();
      --queued_;
      ++in_flight_;
      net::check_one_link(checker_.runtime(), client_, jobs_[job].url,
                     [delivery = Delivery(signal_, job)](net::LinkProbe probe) mutable { delivery(std::move(probe)); });
    }
  }

  // Waits for the stop, a finished check (not a probe) or `wake`; none when stopped.
  std::optional<std::optional<Finished>> wait_run_event(std::optional<Clock::time_point> wake) {
    std::unique_lock lock(signal_->mutex);
    const auto ready = [this] {
      return signal_->stop ||
             std::ranges::any_of(signal_->finished, [](const Finished& f) { return f.job != kProbeJob; });
    };
    if (wake)
      signal_->changed.wait_until(lock, *wake, ready);
    else
      signal_->changed.wait(lock, ready);
    if (signal_->stop)
      return std::nullopt;
    const auto found = std::ranges::find_if(signal_->finished, [](const Finished& f) { return f.job != kProbeJob; });
    if (found == signal_->finished.end())
      return std::optional<Finished>();
    Finished done = std::move(*found);
    signal_->finished.erase(found);
    return std::optional<Finished>(std::move(done));
  }

  // Whether the pause ended without a stop.
  bool wait_retry_pause() {
    // Finished checks also notify `changed`, but the predicate looks at `stop` alone, so only a
    // stop cuts the pause short.
    std::unique_lock lock(signal_->mutex);
    return !signal_->changed.wait_for(lock, limits_.retry_pause, [this] { return signal_->stop; });
  }

  enum class Verdict : std::uint8_t { answered, silent, stop };

  // Asks the addresses one after another and stops at the first answer; one answer is enough to
  // show that the network works. Results of ordinary jobs arriving meanwhile stay in the queue for
  // wait_run_event. A probe that was dropped counts as no answer.
  Verdict probe_known_good(const std::vector<url::Url>& addresses) {
    for (const url::Url& address : addresses) {
      net::check_one_link(
          checker_.runtime(), client_, address,
          [delivery = Delivery(signal_, kProbeJob)](net::LinkProbe probe) mutable { delivery(std::move(probe)); });
      std::optional<net::LinkProbe> probe;
      {
        std::unique_lock lock(signal_->mutex);
        const auto is_probe = [](const Finished& f) { return f.job == kProbeJob; };
        signal_->changed.wait(lock, [&] { return signal_->stop || std::ranges::any_of(signal_->finished, is_probe); });
        if (signal_->stop)
          return Verdict::stop;
        const auto found = std::ranges::find_if(signal_->finished, is_probe);
        probe = std::move(found->probe);
        signal_->finished.erase(found);
      }
      if (probe && probe->kind == net::LinkProbe::Answered)
        return Verdict::answered;
    }
    return Verdict::silent;
  }

  bool stop_raised() {
    const std::lock_guard lock(signal_->mutex);
    return signal_->stop;
  }

  // Each round starts what is due, then sleeps until a result, a stop or the next host's time.
  // When nothing is queued or in flight, the jobs with passing failures get one second pass after
  // a pause; the run finishes when that pass is over, or at once if there are none.
  End loop() {
    for (;;) {
      if (stop_raised())
        return End::stopped;
      start_ready_checks(Clock::now());
      if (in_flight_ == 0 && queued_ == 0) {
        if (retry_pass_ || retry_.empty())
          return End::finished;
        if (!wait_retry_pause())
          return End::stopped;
        retry_pass_ = true;
        const Clock::time_point now = Clock::now();
        // Taking the list out leaves retry_ empty. All retries are due now, but jobs on the same
        // host still go one by one with the gap between them.
        for (const std::size_t job : std::exchange(retry_, {}))
          enqueue(job, now);
        continue;
      }
      std::optional<Clock::time_point> wake;
      // At the in-flight limit a host coming due could not start anyway, so the run then waits for
      // a result without a timer instead of waking for nothing.
      if (in_flight_ < limits_.max_in_flight && !heap_.empty())
        wake = std::get<0>(heap_.top());
      // Nothing in flight and nothing to wake for cannot happen; end rather than wait forever.
      if (in_flight_ == 0 && !wake)
        return End::finished;
      const auto event = wait_run_event(wake);
      if (!event)
        return End::stopped;
      if (!*event)
        continue;
      if (const auto ended = handle(std::move(**event)))
        return *ended;
    }
  }

  std::optional<End> handle(Finished done) {
    // Comes before the look at the probe, because an abnormally ended check frees its place too;
    // without that the count would not return to zero and the loop would not finish.
    --in_flight_;
    const Job& job = jobs_[done.job];
    // A host's next check starts no sooner than the gap after this one ended, also when this
    // one ended abnormally.
    if (const auto found = hosts_.find(job.host); found != hosts_.end() && !found->second.empty())
      heap_.emplace(Clock::now() + limits_.host_gap, ++sequence_, job.host);
    if (!done.probe)
      return std::nullopt;
    const net::LinkProbe& probe = *done.probe;
    // The watch judges before anything is recorded: if the network turns out to be gone, this
    // failure says nothing about the link and is not stored.
    switch (watch_.after(job.url, probe)) {
    case OfflineWatch::Step::go_on:
      break;
    case OfflineWatch::Step::offline:
      return End::offline;
    case OfflineWatch::Step::probe:
      switch (probe_known_good(watch_.probe_list())) {
      case Verdict::answered:
        watch_.answered();
        break;
      case Verdict::silent:
        return End::offline;
      case Verdict::stop:
        return End::stopped;
      }
      break;
    }
    // A job counts as finished in the first pass only. A passing failure moves the progress but
    // stores nothing yet; its second result is then stored whatever it is, without raising the
    // count. With 10 jobs of which 2 are retried, finished_ reaches 10 before the pause and stays
    // there.
    if (!retry_pass_) {
      ++finished_;
      if (net::is_passing_failure(probe)) {
        retry_.push_back(done.job);
        recorder_->record(finished_, std::nullopt);
        return std::nullopt;
      }
    }
    recorder_->record(finished_, make_link_check_record(job.address, job.id, probe));
    return std::nullopt;
  }

  // The order matters: flush, close and join make the writer store all it can, and the join makes
  // writer_error_ readable. Ids and progress are settled before run_ended, since from then on a
  // new start may set its own. The event follows run_ended, so whoever hears it can start again at
  // once. run_gone is last, because shut_down waits for it; after it the Checker must not be
  // touched.
  void end(End how, std::optional<std::string> client_error) {
    if (recorder_)
      recorder_->flush();
    if (channel_)
      channel_->close();
    if (writer_.joinable())
      writer_.join();
    std::optional<std::string> error = writer_error_ ? writer_error_ : client_error;
    // Read once and kept: after run_ended a new start clears the flag, though this run's results
    // still belong to the replaced library.
    const bool discard = checker_.discarding();
    // Only a whole-library check that ran through with every batch stored is marked finished. In
    // the other cases the kept start time stays, and a resumed run continues from it.
    if (input_.whole_library && how == End::finished && !error && !discard) {
      if (auto connection = state_->conn()) {
        (void)library_db::write_setting(**connection, kLinkCheckFinished, values::now_timestamp());
        (void)db::execute(**connection, kForgetSetting, kLinkCheckStarted);
      }
    }
    if (how == End::finished)
      checker_.forget_ids();
    // A client or writer error before the end shows as stopped with its text in `error`; a run of
    // a replaced library reports idle however it ended.
    LinkCheckState state = LinkCheckState::stopped;
    if (how == End::finished || discard)
      state = LinkCheckState::idle;
    else if (how == End::offline)
      state = LinkCheckState::offline;
    const LinkCheckProgress last{.state = state,
                                 .done = recorder_ ? recorder_->done() : clamped(input_.done),
                                 .total = clamped(input_.total),
                                 .eta_seconds = std::nullopt,
                                 .written = true,
                                 .error = std::move(error)};
    if (!discard)
      checker_.set_progress(last);
    checker_.run_ended();
    events_.emit(events::EventName::link_check, records::to_json(last));
    checker_.run_gone();
  }

  Checker& checker_;
  const net::LinkCheckLimits limits_;
  std::shared_ptr<library_db::DbState> state_;
  events::EventSink& events_;
  std::shared_ptr<RunSignal> signal_;
  RunInput input_;
  // Built from limits_ and input_, so it must be declared after both: members are initialized in
  // the order of declaration.
  OfflineWatch watch_;
  std::shared_ptr<const net::LinkCheckClient> client_;
  Clock::time_point started_{};
  std::optional<LinkCheckRecorder> recorder_;
  std::shared_ptr<BatchChannel> channel_;
  std::shared_ptr<std::atomic<std::uint64_t>> written_;
  std::thread writer_;
  // Written by the writer thread; read only after it was joined.
  std::optional<std::string> writer_error_;

  std::vector<Job> jobs_;
  // Waiting job indexes by host. An emptied queue keeps its key, and the next enqueue for that
  // host adds a heap entry again.
  std::map<std::string, std::deque<std::size_t>> hosts_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap_;
  std::uint64_t sequence_ = 0;
  std::size_t queued_ = 0;
  std::size_t in_flight_ = 0;
  std::vector<std::size_t> retry_;
  bool retry_pass_ = false;
  std::uint64_t finished_ = 0;
};

// Must run with the connection lock held. Given ids make a partial run that leaves the start and
// finish settings alone, even when the list is empty. A whole-library run takes the bookmarks not
// checked since its start time: with 500 live bookmarks and 120 still due, done is 380 and total
// 500.
std::expected<RunInput, db::DbError> choose_targets(db::Connection& connection,
                                                    const std::optional<std::vector<std::int64_t>>& ids, bool resume) {
  RunInput input;
  input.known_good = TRY(known_good_addresses(connection));
  const auto target_of = [](const db::Row& row) -> std::expected<LinkTarget, db::DbError> {
    return LinkTarget{.id = TRY(row.get<std::int64_t>(0)), .url = TRY(row.get<std::string>(1))};
  };
  if (ids) {
    input.targets = TRY(db::query_rows(connection, kChosenTargets, target_of, nlohmann::json(*ids).dump()));
  } else {
    input.whole_library = true;
    std::optional<std::string> since;
    if (resume) {
      auto stored = library_db::read_setting(connection, kLinkCheckStarted);
      // No stored start means there is no interrupted check to resume, so the run begins from now;
      // any other read error ends the start.
      if (stored)
        since = std::move(*stored);
      else if (stored.error().kind != db::DbErrorKind::NoRows)
        return std::unexpected(stored.error());
    }
    if (!since)
      since = values::now_timestamp();
    // Stored before the run begins, so that an interruption at any later point leaves a start to
    // resume from. A resumed run writes the same time back.
    TRY(library_db::write_setting(connection, kLinkCheckStarted, *since));
    const auto live = TRY(db::query_value<std::int64_t>(connection, kLiveCount));
    input.targets = TRY(link_targets_since(connection, *since));
    input.done = static_cast<std::uint64_t>(std::max<std::int64_t>(0, live - std::int64_t(input.targets.size())));
  }
  input.total = input.done + input.targets.size();
  return input;
}

} // namespace

std::expected<std::vector<url::Url>, db::DbError> known_good_addresses(db::Connection& connection) {
  const std::vector<std::string> known =
      TRY(db::query_rows(connection, kKnownGood, [](const db::Row& row) -> std::expected<std::string, db::DbError> {
        // A row whose text cannot be read does not fail the query; addresses that do not parse are
        // left out below, as the list is only a help for the offline test.
        auto text = row.get<std::string>(0);
        return text ? std::move(*text) : std::string();
      }));
  std::vector<url::Url> addresses;
  for (const std::string& text : known)
    if (auto parsed = url::Url::parse(text))
      addresses.push_back(std::move(*parsed));
  return addresses;
}

// Takes the pace from this run's own checks, not from those a resumed run began with. Starting at
// 100, with 150 of 400 done after 25 seconds, it is 25 / 50 * 250 = 125 seconds. Up to ten checks
// give no estimate, being too few to show a pace, and neither does a run with nothing left.
std::optional<std::uint32_t> link_check_eta(std::uint64_t start_done, std::uint64_t done, std::uint64_t total,
                                            double elapsed_seconds) {
  if (done <= start_done + 10 || done >= total)
    return std::nullopt;
  const double left = elapsed_seconds / double(done - start_done) * double(total - done);
  // Clamped before the cast, because converting a double beyond the target's range is undefined in
  // C++.
  return static_cast<std::uint32_t>(
      std::clamp(std::ceil(left), 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

LinkCheckRecorder::LinkCheckRecorder(std::uint64_t start_done, std::uint64_t total, Clock::time_point started,
                                     Outlets outlets)
    : start_done_(start_done), total_(total), done_(start_done), started_(started), outlets_(std::move(outlets)) {
  last_flush_ = last_event_ = outlets_.now();
}

// `finished` is the run's own count, not a step, so calling again with the same number in the
// retry pass leaves done unchanged. There is no timer: the age of a batch and the time of the last
// event are looked at only when a result comes in, and flush() must send the rest at the end.
void LinkCheckRecorder::record(std::uint64_t finished, std::optional<LinkCheckRecord> record) {
  done_ = start_done_ + finished;
  if (record)
    batch_.push_back(std::move(*record));
  const Clock::time_point now = outlets_.now();
  // A batch goes out at 50 records, or with the first call more than a second after the last send,
  // which limits both the number of transactions and what an abrupt end can lose.
  if (batch_.size() >= 50 || (!batch_.empty() && now - last_flush_ > std::chrono::seconds(1))) {
    outlets_.send(std::exchange(batch_, {}));
    last_flush_ = now;
  }
  if (now - last_event_ <= std::chrono::milliseconds(250))
    return;
  last_event_ = now;
  const std::uint64_t written = outlets_.written();
  // True when the writer stored at least one more batch since the last event, so listeners can
  // tell when stored results have changed.
  const bool stored = written != last_written_;
  last_written_ = written;
  outlets_.publish(
      {.state = LinkCheckState::running,
       .done = done(),
       .total = clamped(total_),
       .eta_seconds = link_check_eta(start_done_, done_, total_, std::chrono::duration<double>(now - started_).count()),
       .written = stored,
       .error = std::nullopt});
}

void LinkCheckRecorder::flush() {
  if (!batch_.empty())
    outlets_.send(std::exchange(batch_, {}));
}

std::uint32_t LinkCheckRecorder::done() const { return clamped(done_); }

OfflineWatch::Step OfflineWatch::after(const url::Url& address, const net::LinkProbe& probe) {
  if (!is_network_failure(probe))
    return after({}, Failure::none, probe.kind == net::LinkProbe::Answered ? &address : nullptr);
  return after(host_and_port(address), probe.kind == net::LinkProbe::NoSite ? Failure::no_site : Failure::network, nullptr);
}

OfflineWatch::Step OfflineWatch::after(std::string_view site, Failure failure, const url::Url* answered) {
  // Anything but a network failure ends the streak. Only an answered address joins recent_, which
  // holds up to three distinct addresses, newest first, as candidates for the offline test.
  if (failure == Failure::none) {
    reset();
    if (answered) {
      const std::string text = answered->href();
      std::erase_if(recent_, [&text](const url::Url& each) { return each.href() == text; });
      recent_.insert(recent_.begin(), *answered);
      if (recent_.size() > 3)
        recent_.resize(3);
    }
    return Step::go_on;
  }
  ++streak_;
  if (failure == Failure::no_site)
    ++no_site_;
  if (std::ranges::find(streak_hosts_, site) == streak_hosts_.end())
    streak_hosts_.emplace_back(site);
  // Both limits must be reached, so that one dead site with many bookmarks does not look like a
  // lost network. If the limits were 5 failures and 3 sites, six failures on two hosts would go
  // on, and a seventh on a third host would trip it.
  if (streak_ < offline_after_ || streak_hosts_.size() < offline_sites_)
    return Step::go_on;
  if (!probe_list().empty())
    return Step::probe;
  // Unknown names alone are no sign of a lost network: the sites may simply be gone.
  if (no_site_ == streak_) {
    reset();
    return Step::go_on;
  }
  return Step::offline;
}

// Addresses that answered in this run come first, as the fresher evidence; known good ones from
// earlier checks fill the list up to three. With one recent address and three known ones, the
// first two known ones are taken.
std::vector<url::Url> OfflineWatch::probe_list() const {
  std::vector<url::Url> list = recent_;
  for (const url::Url& each : known_good_)
    if (list.size() < 3)
      list.push_back(each);
  return list;
}

void OfflineWatch::reset() {
  streak_ = 0;
  no_site_ = 0;
  streak_hosts_.clear();
}

// Returns success without starting anything when a run holds the slot or the Checker is shut down;
// an error means the targets could not be chosen. The slot is claimed before the database is read,
// so a second start returns early and a stop during the choice reaches the signal, which the run
// sees at its first look.
std::expected<void, std::string> Checker::start(std::shared_ptr<library_db::DbState> state, events::EventSink& events,
                                                std::optional<std::vector<std::int64_t>> ids, bool resume) {
  auto signal = std::make_shared<RunSignal>();
  {
    const std::lock_guard lock(slot_mutex_);
    if (slot_ || shut_down_)
      return {};
    slot_ = signal;
    ++active_;
    discard_ = false;
  }
  std::optional<std::vector<std::int64_t>> effective;
  {
    const std::lock_guard lock(ids_mutex_);
    // Given ids are remembered, a resume without ids takes up the remembered ones, and a plain
    // start forgets them and means the whole library. They outlast a stopped or offline run, while
    // a finished one clears them.
    if (ids)
      remembered_ = std::move(ids);
    else if (!resume)
      remembered_.reset();
    effective = remembered_;
  }
  // A start that fails after claiming the slot must give back both the slot and the count, or
  // is_running would stay true and wait_until_idle would not return.
  const auto failed = [this](std::string text) -> std::expected<void, std::string> {
    run_ended();
    run_gone();
    return std::unexpected(std::move(text));
  };
  std::expected<RunInput, db::DbError> input = std::unexpected(db::DbError{});
  {
    auto connection = state->conn();
    if (!connection)
      return failed(std::string(kPoisoned));
    input = choose_targets(**connection, effective, resume);
  }
  if (!input)
    return failed(input.error().message);
  // Covers a task the runtime drops without calling: the last holder's destructor then abandons
  // the run. The task empties `run` before running it, so a run that did begin is not abandoned as
  // well.
  struct Launch {
    std::shared_ptr<Run> run;
    ~Launch() {
      if (run)
        run->abandon();
    }
  };
  auto launch = std::make_shared<Launch>();
  launch->run = std::make_shared<Run>(*this, std::move(state), events, std::move(signal), std::move(*input));
  // The Run is destroyed after run() returns, thus after run_gone; its destructor must not use the
  // Checker or the event sink.
  runtime_.run_task([launch] { std::exchange(launch->run, nullptr)->run(); });
  return {};
}

void Checker::stop() {
  std::shared_ptr<RunSignal> signal;
  {
    const std::lock_guard lock(slot_mutex_);
    // The signal is copied out so that it is raised without holding slot_mutex_; the shared
    // ownership keeps it alive if the run ends meanwhile.
    signal = slot_;
  }
  if (signal)
    signal->raise();
}

bool Checker::is_running() const {
  const std::lock_guard lock(slot_mutex_);
  return slot_ != nullptr;
}

std::optional<LinkCheckProgress> Checker::progress() const {
  const std::lock_guard lock(progress_mutex_);
  return progress_;
}

void Checker::set_progress(const LinkCheckProgress& progress) {
  // A run of the replaced library may publish once more before it sees its stop: its progress
  // would stay in the report of the new library.
  if (discard_)
    return;
  const std::lock_guard lock(progress_mutex_);
  progress_ = progress;
}

// The flag goes up before the progress is cleared; the other way round, a run could publish old
// progress in between. Remembered ids go too, since they name bookmarks of the old library.
void Checker::library_replaced() {
  discard_ = true;
  stop();
  {
    const std::lock_guard lock(progress_mutex_);
    progress_.reset();
  }
  forget_ids();
}

void Checker::forget_ids() {
  const std::lock_guard lock(ids_mutex_);
  remembered_.reset();
}

// Frees the slot for a new start while the ending run still has its last event to send. Two runs
// can overlap briefly this way, which is why active_ is a count and not a flag.
void Checker::run_ended() {
  const std::lock_guard lock(slot_mutex_);
  slot_.reset();
}

void Checker::run_gone() {
  {
    const std::lock_guard lock(slot_mutex_);
    --active_;
  }
  runs_gone_.notify_all();
}

// The flag comes first, so that no new run can start between the stop and the wait.
void Checker::shut_down() {
  {
    const std::lock_guard lock(slot_mutex_);
    shut_down_ = true;
  }
  stop();
  wait_until_idle();
}

void Checker::wait_until_idle() {
  std::unique_lock lock(slot_mutex_);
  runs_gone_.wait(lock, [this] { return active_ == 0; });
}

LinkCheckReport with_live_progress(LinkCheckReport summary, const Checker& checker) {
  const auto progress = checker.progress();
  // Idle progress of an ended run is ignored in favour of the database's numbers. Progress of a
  // stopped or offline run still replaces them after its end; the database's side has no offline
  // state of its own.
  if (progress && (progress->state != LinkCheckState::idle || checker.is_running())) {
    summary.state = progress->state;
    summary.done = progress->done;
    summary.total = progress->total;
    summary.eta_seconds = progress->eta_seconds;
  }
  return summary;
}

} // namespace tessalytack::web
