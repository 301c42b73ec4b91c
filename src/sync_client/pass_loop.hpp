// The sync controller's passes as a run of the job skeleton: one pass at a time on the run's
// queue, then a pause (an io timer) that a wake cuts short. Wakes given during a pass, however
// many, give one more pass right after it. No thread waits between passes. Any thread, unless said.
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
  // One pass, on the run's queue; answers how long to wait before the next.
  using Pass = std::move_only_function<std::chrono::seconds()>;

  // Runs the first pass at once. `ticket` goes with the run, so that its owner can wait for its end.
  [[nodiscard]] static std::shared_ptr<PassLoop> start(io::Runtime& runtime, Pass pass,
                                                       jobs::Coordinator::Ticket ticket);

  PassLoop(io::Runtime& runtime, Pass pass, jobs::Coordinator::Ticket ticket);

  // Asks for a pass: at once while the loop waits, right after the pass under way otherwise.
  void wake();

private:
  void woken();
  void run_pass();
  void on_stop() override { end(); }

  Pass pass_;
  jobs::Coordinator::Ticket ticket_;
  // A wake is on its way to the queue: later ones fold into it.
  std::atomic<bool> wake_posted_ = false;
  // On the queue only: the pause after the last pass, while it lasts.
  std::optional<std::uint64_t> pause_;
};

} // namespace tessalytack::sync_service
