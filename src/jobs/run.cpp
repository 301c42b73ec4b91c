/*
 * Sends each posted step, granted slot and elapsed pause through post(), whose wrapper decides
 * only when the queue reaches it whether the step is dropped, kept in held_ or run. The plain
 * fields need no lock as long as they are touched on the queue; stop_ is atomic because stop() may
 * come from another thread. Jobs line up per host in jobs_of_host_, and busy_hosts_ keeps one turn
 * per host outstanding from take_turn() until job_ended().
 */
#include "jobs/run.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tessalytack::jobs {

Run::Run(io::Runtime& runtime, io::HostLimit::Rules rules)
    : runtime_(runtime), queue_(runtime.make_serial()), limit_(runtime.io_executor(), rules) {}

void Run::post(Step step, bool through_hold) {
  queue_.run([self = shared_from_this(), step = std::move(step), through_hold]() mutable {
    if (self->ended_)
      return;
    if (self->holding_ && !through_hold) {
      self->held_.push_back(std::move(step));
      return;
    }
    step();
  });
}

void Run::acquire(std::string host, std::move_only_function<void(io::HostLimit::Permit)> started) {
  if (stop_raised() || ended_)
    return;
  limit_.acquire(std::move(host), scope_.token(),
                 [self = shared_from_this(), started = std::move(started)](io::HostLimit::Permit permit) mutable {
                   self->post([self, started = std::move(started), permit = std::move(permit)]() mutable {
                     // Granted before the stop and queued behind it: the slot goes back unused.
                     if (!self->stop_raised())
                       started(std::move(permit));
                   });
                 });
}

std::uint64_t Run::pause(std::chrono::nanoseconds pause, std::move_only_function<void(bool elapsed)> step) {
  const std::uint64_t id = ++pauses_made_;
  if (stop_raised()) {
    post([step = std::move(step)]() mutable { step(false); }, true);
    return id;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime_.io_executor(), pause);
  // Stored before the wait starts, so that the expiry finds its entry. On the queue, a stop raised
  // just after the check above is covered too: its step comes behind this one and empties the map.
  pauses_.emplace(id, Pause{std::move(step), timer});
  timer->async_wait([weak = weak_from_this(), id](const boost::system::error_code& failed) {
    // A pause cut short or stopped was already told; its timer only ends here.
    if (failed == boost::asio::error::operation_aborted)
      return;
    if (const std::shared_ptr<Run> self = weak.lock())
      self->post([self, id] {
        // Taking the entry out decides who tells the step: an expiry posted after cut_short() or a
        // stop got there first finds nothing.
        if (auto found = self->pauses_.extract(id))
          found.mapped().step(true);
      });
  });
  return id;
}

void Run::cut_short(std::uint64_t id) {
  if (auto found = pauses_.extract(id)) {
    found.mapped().timer->cancel();
    found.mapped().step(false);
  }
}

void Run::queue_job(std::string host, std::size_t job) {
  jobs_of_host_[host].push_back(job);
  ++queued_jobs_;
  if (!busy_hosts_.contains(host))
    take_turn(host);
}

void Run::job_ended(const std::string& host) {
  if (const auto found = busy_hosts_.find(host); found != busy_hosts_.end())
    busy_hosts_.erase(found);
  if (const auto found = jobs_of_host_.find(host); found != jobs_of_host_.end() && !found->second.empty())
    take_turn(host);
}

void Run::take_turn(const std::string& host) {
  // Marked before the slot is asked for: of three jobs queued at once for a host, the first asks
  // for a turn and the others wait for job_ended().
  busy_hosts_.insert(host);
  acquire(host, [this, self = shared_from_this(), host](io::HostLimit::Permit permit) {
    auto& waiting = jobs_of_host_[host];
    if (waiting.empty())
      return;
    const std::size_t job = waiting.front();
    waiting.pop_front();
    --queued_jobs_;
    start_job(job, std::move(permit));
  });
}

void Run::resume() {
  holding_ = false;
  // Held steps run right here, ahead of anything still in the queue. One of them may hold again,
  // and the rest then keep their places.
  while (!held_.empty() && !holding_ && !ended_) {
    Step step = std::move(held_.front());
    held_.pop_front();
    step();
  }
}

void Run::drop_waiting() {
  scope_.close();
  limit_.sweep();
}

void Run::stop() {
  if (stop_.exchange(true))
    return;
  drop_waiting();
  post(
      [self = shared_from_this()] {
        // The map is emptied first, so that a step calling cut_short() cannot disturb the loop.
        for (auto& [id, pause] : std::exchange(self->pauses_, {})) {
          pause.timer->cancel();
          pause.step(false);
        }
        self->on_stop();
      },
      true);
}

void Run::end() {
  ended_ = true;
  drop_waiting();
  held_.clear();
  for (auto& [id, pause] : std::exchange(pauses_, {}))
    pause.timer->cancel();
}

} // namespace tessalytack::jobs
