#include "web/link_check_run.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "io/runtime.hpp"
#include "jobs/run.hpp"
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
#include <mutex>
#include <set>

namespace tessalytack::web {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// One address of each of the three sites whose last ok check of their present address is the
// newest; SQLite takes the bare column from the row of the aggregate's maximum.
constexpr std::string_view kKnownGood = "SELECT b.url FROM link_checks l JOIN bookmarks b ON b.id = l.bookmark_id "
                                        "WHERE l.outcome = 'ok' AND l.url = b.url AND b.deleted_at IS NULL "
                                        "GROUP BY b.domain ORDER BY max(l.checked_at) DESC LIMIT 3";

constexpr std::string_view kChosenTargets = "SELECT id, url FROM bookmarks WHERE id IN (SELECT value FROM "
                                            "json_each(?1)) AND deleted_at IS NULL ORDER BY id";

constexpr std::string_view kLiveCount = "SELECT count(*) FROM bookmarks WHERE deleted_at IS NULL";
constexpr std::string_view kForgetSetting = "DELETE FROM app_settings WHERE key = ?1";

std::string lower_ascii(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower;
}

// Two addresses of one http host, one with ":80" and one without, are one host here.
std::string host_and_port(const url::Url& address) {
  const int port = address.port() ? int(*address.port()) : std::max(0, url::default_port(address.scheme()));
  return lower_ascii(address.host()) + ":" + std::to_string(port);
}

bool is_network_failure(const net::LinkProbe& probe) {
  return probe.kind == net::LinkProbe::NoSite || probe.kind == net::LinkProbe::Timeout ||
         probe.kind == net::LinkProbe::Network;
}

std::uint32_t clamped(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// What the run's result batches left behind on the library executor: how many were stored, and
// the first failure, after which the rest are dropped.
struct Writes {
  std::atomic<std::uint64_t> stored = 0;
  std::mutex mutex;
  std::optional<std::string> error; // guarded by mutex

  [[nodiscard]] std::optional<std::string> failure() {
    const std::lock_guard lock(mutex);
    return error;
  }
  void fail(std::string text) {
    const std::lock_guard lock(mutex);
    if (!error)
      error = std::move(text);
  }
};

struct Job {
  std::string address;
  std::int64_t id = 0;
  url::Url url;
  std::string host;
};

// The targets and facts a start chose for its run.
struct RunInput {
  std::vector<LinkTarget> targets;
  std::vector<url::Url> known_good;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  bool whole_library = false;
};

// A run's steps run on its queue: a host's checks take turns through the run's host limit, which
// also spaces them; results go to the library executor in batches, so that the run never waits
// for the database, and the run's end is told once the last batch was stored.
class CheckRun final : public jobs::Run {
public:
  CheckRun(Checker& checker, std::shared_ptr<library_db::DbState> state, events::EventSink& events,
           jobs::Coordinator::Ticket ticket)
      : Run(checker.runtime(), {.slots = std::uint32_t(checker.options().limits.max_in_flight),
                                .per_host = 1,
                                .spacing = checker.options().limits.host_gap}),
        checker_(checker), limits_(checker.options().limits), state_(std::move(state)), events_(events),
        ticket_(std::move(ticket)) {}

  // The start that began the run failed before it launched.
  [[nodiscard]] jobs::Coordinator::Ticket take_ticket() { return std::move(ticket_); }

  // Tells the first progress on the caller's thread, so that the start's answer finds it, and
  // goes on on the run's queue.
  void launch(RunInput input) {
    started_ = Clock::now();
    publish({.state = LinkCheckState::running, .done = clamped(input.done), .total = clamped(input.total)});
    post([self = shared<CheckRun>(), input = std::move(input)]() mutable { self->begin(std::move(input)); });
  }

private:
  enum class End : std::uint8_t { finished, stopped, offline, client_error };

  void begin(RunInput input) {
    input_ = std::move(input);
    watch_.emplace(limits_.offline_after, std::move(input_.known_good));
    recorder_.emplace(
        input_.done, input_.total, started_,
        LinkCheckRecorder::Outlets{.send = [this](std::vector<LinkCheckRecord> batch) { write(std::move(batch)); },
                                   .publish = [this](const LinkCheckProgress& progress) { publish(progress); },
                                   .written = [writes = writes_] { return writes->stored.load(); },
                                   .now = [] { return Clock::now(); }});
    std::vector<std::size_t> ready;
    for (LinkTarget& target : input_.targets) {
      auto parsed = url::Url::parse(target.url);
      if (!parsed || !parsed->has_host() || parsed->host().empty()) {
        recorder_->record(++finished_, make_link_check_record(target.url, target.id, {.kind = net::LinkProbe::Local}));
        continue;
      }
      std::string host = lower_ascii(parsed->host());
      jobs_.push_back(
          Job{.address = std::move(target.url), .id = target.id, .url = std::move(*parsed), .host = std::move(host)});
      ready.push_back(jobs_.size() - 1);
    }
    auto client = build_link_check_client(limits_, checker_.options().resolve);
    if (!client)
      return finish(End::client_error, client.error());
    client_ = std::move(*client);
    launched_ = true;
    if (stop_raised())
      return finish(End::stopped);
    for (const std::size_t job : ready)
      enqueue(job);
    settle();
  }

  void on_stop() override {
    if (launched_ && !ended())
      finish(End::stopped);
  }

  void publish(const LinkCheckProgress& progress) {
    checker_.set_progress(progress);
    events_.emit(events::EventName::link_check, records::to_json(progress));
  }

  // Stores one batch as a library step; the first failed batch stops the run.
  void write(std::vector<LinkCheckRecord> batch) {
    state_->steps().run(
        [writes = writes_, run = shared_from_this(), state = state_, checker = &checker_, batch = std::move(batch)] {
          if (writes->failure())
            return;
          auto connection = state->conn();
          if (!connection) {
            writes->fail(std::string(kPoisoned));
            return run->stop();
          }
          // The Checker outlives its runs.
          if (checker->discarding())
            return;
          if (auto stored = store_link_check(**connection, batch, values::now_timestamp()); !stored) {
            writes->fail(stored.error().message);
            return run->stop();
          }
          ++writes->stored;
        });
  }

  // A host's next check asks for its turn once the one before ended, and starts a gap later.
  void enqueue(std::size_t job) { queue_job(jobs_[job].host, job); }

  void start_job(std::size_t job, io::HostLimit::Permit permit) override {
    ++in_flight_;
    net::check_one_link(runtime(), client_, jobs_[job].url,
                        [delivery = jobs::Completion<net::LinkProbe>(
                             shared_from_this(), [self = shared<CheckRun>(), job, permit = std::move(permit)](
                                                     std::optional<net::LinkProbe> probe) mutable {
                               self->handle(job, std::move(probe));
                             })](net::LinkProbe probe) mutable { delivery(std::move(probe)); });
  }

  // Ends the pass once nothing is in flight or waits; the answers that looked passing get their
  // second try after a pause.
  void settle() {
    if (ended() || pausing_ || in_flight_ > 0 || queued_jobs() > 0)
      return;
    if (retry_pass_ || retry_.empty())
      return finish(End::finished);
    pausing_ = true;
    pause(limits_.retry_pause, [self = shared<CheckRun>()](bool elapsed) {
      // Not elapsed: the stop ends the run.
      if (!elapsed)
        return;
      self->pausing_ = false;
      self->retry_pass_ = true;
      for (const std::size_t job : std::exchange(self->retry_, {}))
        self->enqueue(job);
      self->settle();
    });
  }

  void handle(std::size_t index, std::optional<net::LinkProbe> probe) {
    // Stopped: the run's stop step ends it without counting more.
    if (stop_raised())
      return;
    --in_flight_;
    const Job& job = jobs_[index];
    // A check ended abnormally (its work dropped) frees its host too.
    job_ended(job.host);
    if (!probe)
      return settle();
    switch (watch_->after(job.url, *probe)) {
    case OfflineWatch::Step::go_on:
      break;
    case OfflineWatch::Step::offline:
      return finish(End::offline);
    case OfflineWatch::Step::probe:
      // The run does nothing else until a known-good site answered or none did.
      hold();
      return probe_known_good(watch_->probe_list(), 0, index, std::move(*probe));
    }
    count(index, *probe);
  }

  void count(std::size_t index, const net::LinkProbe& probe) {
    const Job& job = jobs_[index];
    if (!retry_pass_) {
      ++finished_;
      if (net::is_passing_failure(probe)) {
        retry_.push_back(index);
        recorder_->record(finished_, std::nullopt);
        return settle();
      }
    }
    recorder_->record(finished_, make_link_check_record(job.address, job.id, probe));
    settle();
  }

  // Tries the addresses one after another until one answers; a stop ends the run meanwhile.
  void probe_known_good(std::vector<url::Url> addresses, std::size_t next, std::size_t index, net::LinkProbe probe) {
    if (next >= addresses.size())
      return finish(End::offline);
    const url::Url address = addresses[next];
    net::check_one_link(runtime(), client_, address,
                        [delivery = jobs::Completion<net::LinkProbe>(
                             shared_from_this(),
                             [self = shared<CheckRun>(), addresses = std::move(addresses), next, index,
                              probe = std::move(probe)](std::optional<net::LinkProbe> answer) mutable {
                               if (!answer || answer->kind != net::LinkProbe::Answered)
                                 return self->probe_known_good(std::move(addresses), next + 1, index, std::move(probe));
                               self->watch_->answered();
                               self->count(index, probe);
                               self->resume();
                             },
                             true)](net::LinkProbe answer) mutable { delivery(std::move(answer)); });
  }

  // The run's queue ends here; its last progress is told from the library executor once every
  // batch sent before was stored.
  void finish(End how, std::optional<std::string> client_error = std::nullopt) {
    end();
    if (recorder_)
      recorder_->flush();
    state_->steps().run([self = shared<CheckRun>(), how, client_error = std::move(client_error)]() mutable {
      self->conclude(how, std::move(client_error));
    });
  }

  void conclude(End how, std::optional<std::string> client_error) {
    std::optional<std::string> error = writes_->failure();
    if (!error)
      error = std::move(client_error);
    const bool discard = checker_.discarding();
    if (input_.whole_library && how == End::finished && !error && !discard) {
      if (auto connection = state_->conn()) {
        (void)library_db::write_setting(**connection, kLinkCheckFinished, values::now_timestamp());
        (void)db::execute(**connection, kForgetSetting, kLinkCheckStarted);
      }
    }
    if (how == End::finished)
      checker_.forget_ids();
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
    ticket_.vacate();
    events_.emit(events::EventName::link_check, records::to_json(last));
    ticket_.release();
  }

  Checker& checker_;
  const net::LinkCheckLimits limits_;
  const std::shared_ptr<library_db::DbState> state_;
  events::EventSink& events_;
  jobs::Coordinator::Ticket ticket_;
  const std::shared_ptr<Writes> writes_ = std::make_shared<Writes>();

  // On the run's queue only, until its end.
  RunInput input_;
  std::optional<OfflineWatch> watch_;
  std::shared_ptr<const net::LinkCheckClient> client_;
  bool launched_ = false;
  Clock::time_point started_{};
  std::optional<LinkCheckRecorder> recorder_;
  std::vector<Job> jobs_;
  std::size_t in_flight_ = 0;
  std::vector<std::size_t> retry_;
  bool pausing_ = false;
  bool retry_pass_ = false;
  std::uint64_t finished_ = 0;
};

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
      if (stored)
        since = std::move(*stored);
      else if (stored.error().kind != db::DbErrorKind::NoRows)
        return std::unexpected(stored.error());
    }
    if (!since)
      since = values::now_timestamp();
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
        auto text = row.get<std::string>(0);
        return text ? std::move(*text) : std::string();
      }));
  std::vector<url::Url> addresses;
  for (const std::string& text : known)
    if (auto parsed = url::Url::parse(text))
      addresses.push_back(std::move(*parsed));
  return addresses;
}

std::optional<std::uint32_t> link_check_eta(std::uint64_t start_done, std::uint64_t done, std::uint64_t total,
                                            double elapsed_seconds) {
  if (done <= start_done + 10 || done >= total)
    return std::nullopt;
  const double left = elapsed_seconds / double(done - start_done) * double(total - done);
  return static_cast<std::uint32_t>(
      std::clamp(std::ceil(left), 0.0, double(std::numeric_limits<std::uint32_t>::max())));
}

LinkCheckRecorder::LinkCheckRecorder(std::uint64_t start_done, std::uint64_t total, Clock::time_point started,
                                     Outlets outlets)
    : start_done_(start_done), total_(total), done_(start_done), started_(started), outlets_(std::move(outlets)) {
  last_flush_ = last_event_ = outlets_.now();
}

void LinkCheckRecorder::record(std::uint64_t finished, std::optional<LinkCheckRecord> record) {
  done_ = start_done_ + finished;
  if (record)
    batch_.push_back(std::move(*record));
  const Clock::time_point now = outlets_.now();
  if (batch_.size() >= 50 || (!batch_.empty() && now - last_flush_ > std::chrono::seconds(1))) {
    outlets_.send(std::exchange(batch_, {}));
    last_flush_ = now;
  }
  if (now - last_event_ <= std::chrono::milliseconds(250))
    return;
  last_event_ = now;
  const std::uint64_t written = outlets_.written();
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
  return after(host_and_port(address), probe.kind == net::LinkProbe::NoSite ? Failure::no_site : Failure::network,
               nullptr);
}

OfflineWatch::Step OfflineWatch::after(std::string_view site, Failure failure, const url::Url* answered) {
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

std::expected<void, std::string> Checker::start(std::shared_ptr<library_db::DbState> state, events::EventSink& events,
                                                std::optional<std::vector<std::int64_t>> ids, bool resume) {
  std::shared_ptr<CheckRun> run;
  {
    const jobs::Coordinator::Lock control = runs_.lock();
    if (runs_.occupied(control) || runs_.closed(control))
      return {};
    run = std::make_shared<CheckRun>(*this, state, events, runs_.occupy(control));
    runs_.set_run(control, run);
  }
  std::optional<std::vector<std::int64_t>> effective;
  {
    const std::lock_guard lock(ids_mutex_);
    if (ids)
      remembered_ = std::move(ids);
    else if (!resume)
      remembered_.reset();
    effective = remembered_;
  }
  std::expected<RunInput, db::DbError> input = std::unexpected(db::DbError{});
  {
    auto connection = state->conn();
    if (!connection) {
      (void)run->take_ticket();
      return std::unexpected(std::string(kPoisoned));
    }
    input = choose_targets(**connection, effective, resume);
  }
  if (!input) {
    (void)run->take_ticket();
    return std::unexpected(input.error().message);
  }
  run->launch(std::move(*input));
  return {};
}

void Checker::stop() { runs_.stop(); }

bool Checker::is_running() const { return runs_.running(); }

std::optional<LinkCheckProgress> Checker::progress() const { return progress_.get(); }

void Checker::set_progress(const LinkCheckProgress& progress) {
  // A run of the replaced library may publish once more before it sees its stop: its progress
  // would stay in the report of the new library.
  progress_.set(progress);
}

void Checker::library_replaced() {
  runs_.library_replaced();
  progress_.reset();
  forget_ids();
}

void Checker::forget_ids() {
  const std::lock_guard lock(ids_mutex_);
  remembered_.reset();
}

void Checker::shut_down() { runs_.shut_down(); }

void Checker::wait_until_idle() { runs_.wait_until_idle(); }

LinkCheckReport with_live_progress(LinkCheckReport summary, const Checker& checker) {
  const auto progress = checker.progress();
  if (progress && (progress->state != LinkCheckState::idle || checker.is_running())) {
    summary.state = progress->state;
    summary.done = progress->done;
    summary.total = progress->total;
    summary.eta_seconds = progress->eta_seconds;
  }
  return summary;
}

} // namespace tessalytack::web
