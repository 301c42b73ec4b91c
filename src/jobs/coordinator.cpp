/*
 * Counts the runs and follow-up work still alive and tracks who holds the one slot, under one
 * mutex. occupy() and hold() hand out tickets that raise the count; releasing one lowers it and
 * wakes the waiters, which is how shut_down() learns that everything has gone.
 */
#include "jobs/coordinator.hpp"

#include "jobs/run.hpp"

namespace tessalytack::jobs {

// Only the latest taking may free the slot: a ticket with 3 while occupations_ is 4 leaves it
// alone.
void Coordinator::Ticket::vacate(const Lock&) {
  if (!owner_ || occupation_ == 0)
    return;
  if (owner_->occupied_ && owner_->occupations_ == occupation_) {
    owner_->occupied_ = false;
    owner_->run_.reset();
  }
  occupation_ = 0;
}

void Coordinator::Ticket::vacate() {
  if (!owner_ || occupation_ == 0)
    return;
  const Lock control = owner_->lock();
  vacate(control);
  owner_->changed();
}

void Coordinator::Ticket::release() {
  if (!owner_)
    return;
  vacate();
  Coordinator* owner = std::exchange(owner_, nullptr);
  // Told under the lock: once it is free, shut_down() may return and the coordinator go.
  const std::lock_guard lock(owner->mutex_);
  --owner->active_;
  owner->changed();
}

// The caller checks occupied() first under this same lock. Numbers start at 1, as 0 marks the
// tickets of hold().
Coordinator::Ticket Coordinator::occupy(const Lock&) {
  occupied_ = true;
  ++active_;
  discard_ = false;
  return Ticket(*this, ++occupations_);
}

Coordinator::Ticket Coordinator::hold(const Lock&) {
  ++active_;
  return Ticket(*this, 0);
}

void Coordinator::stop() {
  std::shared_ptr<Run> run;
  {
    const std::lock_guard lock(mutex_);
    run = run_.lock();
  }
  // Called unlocked: dropping the last reference to the run may release its ticket, which takes
  // mutex_.
  if (run)
    run->stop();
}

bool Coordinator::running() const {
  const std::lock_guard lock(mutex_);
  return occupied_;
}

void Coordinator::library_replaced() {
  discard_ = true;
  stop();
}

void Coordinator::close() {
  {
    const std::lock_guard lock(mutex_);
    shut_down_ = true;
  }
  changed();
}

void Coordinator::shut_down() {
  close();
  stop();
  wait_until_idle();
}

void Coordinator::wait_until_idle() {
  Lock lock(mutex_);
  changed_.wait(lock, [this] { return active_ == 0; });
}

bool Coordinator::wait_until_idle_for(std::chrono::milliseconds limit) {
  Lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return active_ == 0; });
}

} // namespace tessalytack::jobs
