// One background run: its queue is an io::Serial of its own, so that its steps run one at a time
// on the blocking pool and no thread waits for its work; what its work hands back is posted there
// as a step (a Completion reports even when the work is dropped unfinished). Its starts take
// turns through one io::HostLimit (slots, per host, and a host's rest), its pauses are io timers,
// and stop() cancels what waits. A run may hold its queue while it does one thing alone. Any
// thread, unless said.
#pragma once

#include "io/host_limit.hpp"
#include "io/runtime.hpp"
#include "io/scope.hpp"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessalytack::jobs {

class Run : public std::enable_shared_from_this<Run> {
public:
  using Step = std::move_only_function<void()>;

  Run(io::Runtime& runtime, io::HostLimit::Rules rules);
  virtual ~Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  [[nodiscard]] io::Runtime& runtime() const { return runtime_; }

  // Runs `step` on the run's queue behind every earlier step; while the queue is held, behind
  // the hold; dropped unrun once the run ended. `through_hold`: runs even while held.
  void post(Step step, bool through_hold = false);

  // Calls `started` on the queue once a slot of `host` is free; never after stop() or the end.
  void acquire(std::string host, std::move_only_function<void(io::HostLimit::Permit)> started);

  // Calls `step(true)` on the queue after `pause`, or `step(false)` as soon as the run stops or
  // the pause is cut short. Answers the pause's number for cut_short().
  std::uint64_t pause(std::chrono::nanoseconds pause, std::move_only_function<void(bool elapsed)> step);
  // On the queue: ends the pause numbered `id` now with `step(false)`; nothing when it is over.
  void cut_short(std::uint64_t id);

  // On the queue: later steps wait until resume(), except those posted through the hold.
  void hold() { holding_ = true; }
  void resume();

  // Raises the stop: waiting starts are dropped, pauses end at once, and on_stop() runs on the
  // queue, through a hold. Idempotent.
  void stop();
  [[nodiscard]] bool stop_raised() const { return stop_.load(); }

  // On the queue: the run has ended; every later step and waiting start is dropped.
  void end();
  [[nodiscard]] bool ended() const { return ended_; }

protected:
  virtual void on_stop() {}

  // On the queue: queues `job` behind the others of `host`. A host's jobs start one after another
  // in the order they were queued, through start_job(); the host asks for its next turn once
  // job_ended() says its job before ended, so that hosts take turns in the order they came free.
  void queue_job(std::string host, std::size_t job);
  void job_ended(const std::string& host);
  // Jobs queued and not yet started.
  [[nodiscard]] std::size_t queued_jobs() const { return queued_jobs_; }
  // Starts `job` with its host's slot, which it holds until the job's end was counted.
  virtual void start_job(std::size_t /*job*/, io::HostLimit::Permit /*permit*/) {}

  template <class Derived> [[nodiscard]] std::shared_ptr<Derived> shared() {
    return std::static_pointer_cast<Derived>(shared_from_this());
  }

private:
  void drop_waiting();
  void take_turn(const std::string& host);

  io::Runtime& runtime_;
  const io::Serial queue_;
  io::Scope scope_;
  io::HostLimit limit_;
  std::atomic<bool> stop_ = false;
  // On the queue only.
  bool ended_ = false;
  bool holding_ = false;
  std::deque<Step> held_;
  std::uint64_t pauses_made_ = 0;
  struct Pause {
    std::move_only_function<void(bool)> step;
    std::shared_ptr<boost::asio::steady_timer> timer;
  };
  std::map<std::uint64_t, Pause> pauses_;
  std::map<std::string, std::deque<std::size_t>, std::less<>> jobs_of_host_;
  // Hosts with a turn asked for or a job under way.
  std::set<std::string, std::less<>> busy_hosts_;
  std::size_t queued_jobs_ = 0;
};

// What a piece of a run's work hands back: called, it posts `handler(value)` to the run's queue;
// destroyed uncalled (the work dropped, the program ending), it posts `handler(nullopt)`, so that
// the run never waits for it.
template <class T> class Completion {
public:
  using Handler = std::move_only_function<void(std::optional<T>)>;

  Completion(std::shared_ptr<Run> run, Handler handler, bool through_hold = false)
      : run_(std::move(run)), handler_(std::move(handler)), through_hold_(through_hold) {}
  Completion(Completion&& other) noexcept = default;
  Completion& operator=(Completion&&) = delete;
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { hand_back(std::nullopt); }

  void operator()(T value) { hand_back(std::optional<T>(std::move(value))); }

private:
  void hand_back(std::optional<T> value) {
    if (const std::shared_ptr<Run> run = std::exchange(run_, nullptr))
      run->post([handler = std::move(handler_), value = std::move(value)]() mutable { handler(std::move(value)); },
                through_hold_);
  }

  std::shared_ptr<Run> run_;
  Handler handler_;
  bool through_hold_;
};

} // namespace tessalytack::jobs
