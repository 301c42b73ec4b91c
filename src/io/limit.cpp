#include "io/limit.hpp"

namespace tessalytack::io {

Limit::Limit(std::uint32_t slots) : state_(std::make_shared<State>()) { state_->free = slots; }

Limit::~Limit() {
  std::deque<Granted> left;
  {
    const std::scoped_lock lock(state_->mutex);
    left.swap(state_->waiters);
  }
}

Limit::Permit::~Permit() {
  if (!state_)
    return;
  std::unique_lock lock(state_->mutex);
  ++state_->free;
  --state_->held;
  State& state = *state_;
  state.grant(std::move(state_), std::move(lock));
}

// One loop hands out every free slot, so that a waiter whose permit ends at once does not nest
// one call in the next.
void Limit::State::grant(std::shared_ptr<State> self, std::unique_lock<std::mutex> lock) {
  if (granting)
    return;
  granting = true;
  while (free > 0 && !waiters.empty()) {
    {
      Granted next = std::move(waiters.front());
      waiters.pop_front();
      --free;
      ++held;
      lock.unlock();
      // Called and destroyed outside the lock: either may end a permit.
      next(Permit(self));
    }
    lock.lock();
  }
  granting = false;
}

void Limit::acquire(Granted granted) {
  std::unique_lock lock(state_->mutex);
  state_->waiters.push_back(std::move(granted));
  state_->grant(state_, std::move(lock));
}

std::uint32_t Limit::in_use() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->held;
}

} // namespace tessalytack::io
