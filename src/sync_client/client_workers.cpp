#include "sync_client/client_workers.hpp"

#include "commands/saved_link_events.hpp"
#include "jobs/run.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "sync_client/feeds_after_sync.hpp"
#include "sync_service/apply_event.hpp"
#include "sync_service/baseline.hpp"
#include "sync_service/change_watch.hpp"
#include "sync_service/client_events.hpp"
#include "sync_service/event_log_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <vector>

namespace tessalytack::sync_service {

namespace {

using Shared = SyncController::Shared;

// A library step (or, without a library, on the worker's queue).
void read_changes(Shared& shared, library_db::DbState* db, const ChangeSummary& summary) {
  const commands::App& app = shared.app();
  if (rereads_feeds(summary) && db)
    reread_feeds_after_sync(app, *db, summary);
  switch (bookmark_announcement(summary)) {
  case BookmarkAnnouncement::None:
    return;
  case BookmarkAnnouncement::InvalidateLibrary:
    app.events().library_invalidated();
    return;
  case BookmarkAnnouncement::LoadAndAnnounce:
    break;
  }
  std::optional<std::vector<records::Bookmark>> loaded;
  if (db) {
    if (auto held = db->conn())
      if (auto found = library::bookmarks_by_ids(**held, summary.bookmark_ids))
        loaded = std::move(*found);
  }
  // A bookmark gone meanwhile (or a read that failed) reloads the page's whole library.
  if (!loaded || loaded->size() != summary.bookmark_ids.size()) {
    app.events().library_invalidated();
    return;
  }
  commands::emit_bookmark_changes(app, *loaded);
}

// Every action but ReadChanges, which the worker reads as a library step.
void carry_out(Shared& shared, ClientRun& run, const WorkerAction& action) {
  SyncState& sync = shared.sync();
  std::visit(
      [&](const auto& step) {
        using Step = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<Step, WorkerAction::PairWithHub>) {
          (void)run.requests->send(sync::ClientRequest{sync::ClientRequest::PairNow{}});
        } else if constexpr (std::is_same_v<Step, WorkerAction::WriteSettings>) {
          (void)sync.save_sync_settings();
        } else if constexpr (std::is_same_v<Step, WorkerAction::WriteNotices>) {
          if (auto written = sync.save_notices(); !written) {
            fmt::print(stderr, "Sync cannot keep its notices: {}\n", written.error().message);
            sync.log->append_now("notices could not be written");
          }
        } else if constexpr (std::is_same_v<Step, WorkerAction::WriteDeviceFacts>) {
          if (auto written = sync.save_device_facts(); !written) {
            fmt::print(stderr, "Sync cannot keep what it knows of the other devices: {}\n", written.error().message);
            sync.log->append_now("device facts could not be written");
          }
        }
      },
      action.action);
}

// Takes the recorded client out when it is still the one numbered, and drops it after the lock.
std::unique_ptr<RunningClient> take_client_numbered(SyncState& sync, std::uint64_t number) {
  return sync.with_client([&](std::unique_ptr<RunningClient>& slot) -> std::unique_ptr<RunningClient> {
    if (!slot || slot->number != number)
      return nullptr;
    return std::move(slot);
  });
}

// One pause of `run` at a time, until `due` on the clock; asked again while it waits, nothing.
// `armed` belongs to the run and is touched on its queue only.
template <class Step> void pause_once(jobs::Run& run, const Clock& clock, bool& armed, SteadyTime due, Step step) {
  if (armed)
    return;
  armed = true;
  run.pause(std::max(due - clock.steady_now(), SteadyTime::duration::zero()),
            [&armed, step = std::move(step)](bool elapsed) mutable {
              armed = false;
              if (elapsed)
                step();
            });
}

// Notices the library's own changes and asks the client to send them: woken by each commit on
// the library connection, it reads the own change counter as a library step, and its pauses
// (a quiet second, five seconds at most) are io timers. Ends with its client.
class ChangeWatcher final : public jobs::Run {
public:
  ChangeWatcher(std::shared_ptr<Shared> shared, std::shared_ptr<library_db::DbState> db,
                std::shared_ptr<sync::net::RequestQueue> requests, std::optional<std::int64_t> own_counter)
      : Run(shared->runtime(), io::HostLimit::Rules{}), shared_(std::move(shared)), db_(std::move(db)),
        requests_(std::move(requests)), watch_(own_counter), ticket_(shared_->client_ticket()) {}

  void start() {
    listening_ = db_->listen_to_commits([weak = weak_from_this()] {
      if (const auto self = std::static_pointer_cast<ChangeWatcher>(weak.lock()))
        self->committed();
    });
    // What was written between the client's start and the first commit heard.
    committed();
  }

private:
  // With the connection lock held, on the committing thread: one read at a time is asked for.
  void committed() {
    if (read_asked_.exchange(true))
      return;
    jobs::Completion<std::optional<std::int64_t>> read(
        shared<ChangeWatcher>(),
        [this](std::optional<std::optional<std::int64_t>> value) { read_back(value ? *value : std::nullopt); });
    db_->steps().run([self = shared<ChangeWatcher>(), read = std::move(read)]() mutable {
      // Cleared before the read, so that a commit after it asks for another.
      self->read_asked_ = false;
      std::optional<std::int64_t> value;
      if (auto held = self->db_->conn())
        if (auto counter = own_replica_counter(**held))
          value = counter->value_or(0);
      read(value);
    });
  }

  void read_back(std::optional<std::int64_t> value) {
    if (watch_.tick(value, shared_->clock().steady_now()))
      (void)requests_->send(sync::ClientRequest{sync::ClientRequest::LocalChanges{}});
    arm();
  }

  // A pending change is looked at again when it may be due.
  void arm() {
    if (const auto due = watch_.due())
      pause_once(*this, shared_->clock(), armed_, *due,
                 [this, self = shared<ChangeWatcher>()] { read_back(std::nullopt); });
  }

  void on_stop() override {
    db_->stop_listening(listening_);
    end();
  }

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<library_db::DbState> db_;
  const std::shared_ptr<sync::net::RequestQueue> requests_;
  std::atomic<bool> read_asked_ = false;
  std::uint64_t listening_ = 0;
  // On the queue only.
  ChangeWatch watch_;
  bool armed_ = false;
  jobs::Coordinator::Ticket ticket_;
};

// Folds each event of one client into the live record, carries out what it asks, and sends the
// status, at most four a second (the last one always goes). Its steps run on its own queue, woken
// by each event the connection hands over; it ends with the connection's last event.
class EventWorker final : public jobs::Run {
public:
  EventWorker(std::shared_ptr<Shared> shared, std::shared_ptr<ClientRun> run, std::uint64_t number,
              std::shared_ptr<std::atomic<bool>> replaced, std::shared_ptr<std::atomic<bool>> finished,
              std::shared_ptr<ChangeWatcher> watcher)
      : Run(shared->runtime(), io::HostLimit::Rules{}), shared_(std::move(shared)), run_(std::move(run)),
        number_(number), replaced_(std::move(replaced)), finished_(std::move(finished)), watcher_(std::move(watcher)),
        ticket_(shared_->client_ticket()) {}

  void start() {
    // The queue holds the worker until its last event, which lets go of it again.
    run_->events->set_listener([self = shared<EventWorker>()] { self->arrived(); });
    arrived();
  }

private:
  void arrived() {
    if (!pump_posted_.exchange(true))
      post([this, self = shared<EventWorker>()] { pump(); });
  }

  void pump() {
    // Cleared before taking, so that an event sent meanwhile asks for another round.
    pump_posted_ = false;
    while (run_ && !reading_) {
      if (folding_) {
        go_on();
        continue;
      }
      auto event = run_->events->try_next();
      if (!event)
        return;
      take(*event);
    }
  }

  void take(const sync::net::ClientEvent& event) {
    SyncState& sync = shared_->sync();
    const bool last = std::holds_alternative<sync::net::ConnectionStopped>(event.body);
    const auto mapped = sync.latest_client_number.load() == number_ ? service_event(event) : std::nullopt;
    if (!mapped) {
      if (last)
        finish();
      return;
    }
    const UtcClockTime now = shared_->clock().utc_now();
    auto actions = sync.with_live([&](LiveSyncState& live) { return apply_session_event(live, *mapped, now); });
    folding_.emplace(Folding{.event = *mapped, .now = now, .actions = {actions.begin(), actions.end()}, .last = last});
  }

  // Carries out the event's actions in order; a read of applied changes goes on once its library
  // step came back, and the next event waits for it.
  void go_on() {
    while (!folding_->actions.empty()) {
      const WorkerAction action = std::move(folding_->actions.front());
      folding_->actions.pop_front();
      if (const auto* read = std::get_if<WorkerAction::ReadChanges>(&action.action)) {
        read_changes_then_go_on(read->summary);
        return;
      }
      carry_out(*shared_, *run_, action);
    }
    const Folding done = std::move(*folding_);
    folding_.reset();
    after_actions(done.event, done.now);
    if (done.last)
      finish();
  }

  void read_changes_then_go_on(ChangeSummary summary) {
    reading_ = true;
    jobs::Completion<bool> read(shared<EventWorker>(), [this](std::optional<bool>) {
      reading_ = false;
      pump();
    });
    const auto db = shared_->library();
    if (!db) {
      read_changes(*shared_, nullptr, summary);
      read(true);
      return;
    }
    db->steps().run([shared = shared_, db, summary = std::move(summary), read = std::move(read)]() mutable {
      read_changes(*shared, db.get(), summary);
      read(true);
    });
  }

  void after_actions(const ServiceEvent& mapped, UtcClockTime now) {
    SyncState& sync = shared_->sync();
    if (run_->store.key_set_aside()->exchange(false)) {
      sync.with_live([&](LiveSyncState& live) {
        record_log_line(live, now, "key file set aside: waiting for the key");
        live.error = SyncErrorCode::KeyLost;
      });
    }
    if (replaced_->load()) {
      if (auto client = take_client_numbered(sync, number_)) {
        sync.log->append_now(fmt::format("client {} stopped: the library was replaced", number_));
        sync.with_live([](LiveSyncState& live) {
          reset_live_state(live);
          live.error = SyncErrorCode::LibraryReplaced;
        });
      }
      run_->requests->close();
      sync.wake().wake();
    }
    if (std::holds_alternative<ClientStopped>(mapped)) {
      if (auto client = take_client_numbered(sync, number_))
        sync.log->append_now(fmt::format("client {} finished", number_));
      sync.wake().wake();
    }
    status_changed();
  }

  void status_changed() {
    if (throttle_.offer(shared_->clock().steady_now())) {
      (void)shared_->emit_status();
      return;
    }
    if (const auto due = throttle_.due())
      pause_once(*this, shared_->clock(), status_armed_, *due, [this, self = shared<EventWorker>()] {
        if (!throttle_.due())
          return;
        throttle_.sent(shared_->clock().steady_now());
        (void)shared_->emit_status();
      });
  }

  // The connection reported its end: what it borrowed goes, and the watcher with it.
  void finish() {
    finished_->store(true);
    watcher_->stop();
    run_->events->set_listener(nullptr);
    run_.reset();
    // The last status held back goes out now.
    if (shared_->sync().latest_client_number.load() == number_)
      (void)shared_->emit_status();
    end();
  }

  const std::shared_ptr<Shared> shared_;
  std::shared_ptr<ClientRun> run_; // on the queue only; gone after the last event
  const std::uint64_t number_;
  const std::shared_ptr<std::atomic<bool>> replaced_;
  const std::shared_ptr<std::atomic<bool>> finished_;
  const std::shared_ptr<ChangeWatcher> watcher_;
  std::atomic<bool> pump_posted_ = false;
  // On the queue only: the event whose actions are under way, and whether they wait for a read.
  struct Folding {
    ServiceEvent event;
    UtcClockTime now;
    std::deque<WorkerAction> actions;
    bool last = false;
  };
  std::optional<Folding> folding_;
  bool reading_ = false;
  StatusThrottle throttle_;
  bool status_armed_ = false;
  jobs::Coordinator::Ticket ticket_;
};

} // namespace

void start_client_workers(const std::shared_ptr<Shared>& shared, std::shared_ptr<ClientRun> run,
                          ClientWorkers workers) {
  auto watcher = std::make_shared<ChangeWatcher>(shared, workers.db, run->requests, workers.own_counter);
  watcher->start();
  std::make_shared<EventWorker>(shared, std::move(run), workers.number, std::move(workers.replaced),
                                std::move(workers.finished), std::move(watcher))
      ->start();
}

} // namespace tessalytack::sync_service
