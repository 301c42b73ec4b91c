#include "sync_client/pass_loop.hpp"

namespace tessalytack::sync_service {

PassLoop::PassLoop(io::Runtime& runtime, Pass pass, jobs::Coordinator::Ticket ticket)
    : Run(runtime, io::HostLimit::Rules{}), pass_(std::move(pass)), ticket_(std::move(ticket)) {}

std::shared_ptr<PassLoop> PassLoop::start(io::Runtime& runtime, Pass pass, jobs::Coordinator::Ticket ticket) {
  auto loop = std::make_shared<PassLoop>(runtime, std::move(pass), std::move(ticket));
  loop->post([loop] { loop->run_pass(); });
  return loop;
}

void PassLoop::wake() {
  if (!wake_posted_.exchange(true))
    post([self = shared<PassLoop>()] { self->woken(); });
}

void PassLoop::woken() {
  // Cleared before the pass it starts, so that a wake during that pass asks for another.
  wake_posted_ = false;
  if (const auto pause = std::exchange(pause_, std::nullopt))
    cut_short(*pause);
  else if (in_pass_)
    again_ = true;
  // Otherwise the first pass is still to come, queued behind this step.
}

void PassLoop::run_pass() {
  if (stop_raised())
    return;
  in_pass_ = true;
  pass_(*this, Done(shared<PassLoop>(), [this](std::optional<std::chrono::seconds> wait) {
    pass_done(wait.value_or(std::chrono::seconds(300)));
  }));
}

void PassLoop::pass_done(std::chrono::seconds wait) {
  in_pass_ = false;
  if (stop_raised())
    return;
  if (std::exchange(again_, false)) {
    run_pass();
    return;
  }
  pause_ = pause(wait, [this, self = shared<PassLoop>()](bool) {
    pause_.reset();
    run_pass();
  });
}

} // namespace tessalytack::sync_service
