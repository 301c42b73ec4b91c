// The sync controller's passes as a run of the job skeleton: one pass at a time on the run's
// queue (a pass may go on in later steps), then a pause (an io timer) that a wake cuts short. Wakes
// given during a pass, however many, give one more pass right after it. No thread waits between
// passes, nor for a pass's library step. Any thread, unless said.
#pragma once

#include "jobs/coordinator.hpp"
#include "jobs/run.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tessalytack::sync_service {

class PassLoop final : public jobs::Run {
public:
  // Called with how long to wait before the next pass; on any thread, once the pass is over.
  // Destroyed uncalled (the pass's work dropped), the loop waits 300 seconds.
  using Done = jobs::Completion<std::chrono::seconds>;
  // One pass, started on the run's queue; it may go on in later steps (a library step, then on
  // this queue again) and calls `done` at its end.
  using Pass = std::move_only_function<void(jobs::Run& loop, Done done)>;

  // Runs the first pass at once. `ticket` goes with the run, so that its owner can wait for its end.
  [[nodiscard]] static std::shared_ptr<PassLoop> start(io::Runtime& runtime, Pass pass,
                                                       jobs::Coordinator::Ticket ticket);

  PassLoop(io::Runtime& runtime, Pass pass, jobs::Coordinator::Ticket ticket);

  // Asks for a pass: at once while the loop waits, right after the pass under way otherwise.
  void wake();

private:
  void woken();
  void run_pass();
  void pass_done(std::chrono::seconds wait);
  void on_stop() override { end(); }

  Pass pass_;
  jobs::Coordinator::Ticket ticket_;
  // A wake is on its way to the queue: later ones fold into it.
  std::atomic<bool> wake_posted_ = false;
  // On the queue only: the pause after the last pass, while it lasts; whether a pass is under way
  // and a wake came during it.
  std::optional<std::uint64_t> pause_;
  bool in_pass_ = false;
  bool again_ = false;
};

} // namespace tessalytack::sync_service
