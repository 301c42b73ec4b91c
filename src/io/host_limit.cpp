/*
 * Hands out slots to waiters queued per host, under one mutex in a State shared by the limit, its
 * permits and, weakly, its timers. acquire(), sweep(), the end of a permit and a timer all finish
 * in State::grant(), which picks the earliest waiter allowed to start. Callbacks, token checks and
 * the destruction of waiters happen with the mutex released, because they may come back into the
 * limit.
 */
#include "io/host_limit.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace tessalytack::io {

HostLimit::HostLimit(boost::asio::io_context::executor_type io, Rules rules)
    : state_(std::make_shared<State>(std::move(io), rules)) {}

// The waiters move to a list that outlives the lock, as destroying a callback may end a permit,
// which locks the same mutex. Permits still out keep the State alive.
HostLimit::~HostLimit() {
  std::vector<Waiter> left;
  {
    const std::scoped_lock lock(state_->mutex);
    for (auto& [name, host] : state_->hosts)
      for (Waiter& waiter : host.waiters)
        left.push_back(std::move(waiter));
    state_->hosts.clear();
  }
}

HostLimit::Permit::~Permit() {
  // A moved-from permit has no state and gives nothing back.
  if (!state_)
    return;
  // This local pointer keeps the mutex alive until grant() has let go of it, even if the permit
  // was the last owner.
  const std::shared_ptr<State> state = std::move(state_);
  std::unique_lock lock(state->mutex);
  --state->held;
  const auto now = Clock::now();
  // The host is gone from the map when the limit was destroyed first.
  if (const auto found = state->hosts.find(host_); found != state->hosts.end()) {
    --found->second.running;
    if (state->rules.spacing > std::chrono::nanoseconds::zero())
      found->second.rested_at = now + state->rules.spacing;
    state->forget_if_idle(found, now);
  }
  state->grant(state, std::move(lock));
}

// A host still resting stays in the map, or its next waiter would get a fresh entry and skip the
// rest.
void HostLimit::State::forget_if_idle(std::map<std::string, Host, std::less<>>::iterator host, Clock::time_point now) {
  if (host->second.waiters.empty() && host->second.running == 0 && host->second.rested_at <= now)
    hosts.erase(host);
}

// One loop hands out every slot that may start, so that a waiter whose permit ends at once does
// not nest one call in the next.
void HostLimit::State::grant(const std::shared_ptr<State>& self, std::unique_lock<std::mutex> lock) {
  // Returning is enough: the thread in the loop locks again after each callback and looks at the
  // counts anew.
  if (granting)
    return;
  granting = true;
  while (held < rules.slots) {
    const auto now = Clock::now();
    auto best = hosts.end();
    std::optional<Clock::time_point> soonest;
    // One pass drops idle hosts, finds the earliest arrival that may start, and notes when the
    // first resting host is ready. If host a (order 1) rests and host b (order 2) does not, b goes
    // first.
    for (auto at = hosts.begin(); at != hosts.end();) {
      Host& host = at->second;
      if (host.waiters.empty() && host.running == 0 && host.rested_at <= now) {
        at = hosts.erase(at);
        continue;
      }
      if (!host.waiters.empty() && host.running < rules.per_host) {
        if (host.rested_at > now)
          soonest = soonest ? std::min(*soonest, host.rested_at) : host.rested_at;
        else if (best == hosts.end() || host.waiters.front().order < best->second.waiters.front().order)
          best = at;
      }
      ++at;
    }
    // A timer is needed only when nobody can start now. If the slots run out instead, the end of a
    // permit calls grant() again.
    if (best == hosts.end()) {
      if (soonest)
        wake_at(self, *soonest);
      break;
    }
    Waiter next = std::move(best->second.waiters.front());
    best->second.waiters.pop_front();
    // Counted before unlocking, so that other threads see the slot as taken while the token is
    // asked.
    ++best->second.running;
    ++held;
    std::string name = best->first;
    lock.unlock();
    // Called, or dropped, and destroyed outside the lock: either may end a permit.
    const bool cancelled = next.token.cancelled();
    if (!cancelled)
      next.granted(Permit(self, name));
    next = Waiter{};
    lock.lock();
    // A cancelled waiter did no work, so its slot goes back without starting a rest for the host.
    if (cancelled) {
      --held;
      if (const auto found = hosts.find(name); found != hosts.end()) {
        --found->second.running;
        forget_if_idle(found, now);
      }
    }
  }
  granting = false;
}

void HostLimit::State::wake_at(const std::shared_ptr<State>& self, Clock::time_point at) {
  // An earlier timer will do, since its grant() sets the next one. A later timer is not cancelled;
  // when it fires it merely runs grant() once more.
  if (timer_at && *timer_at <= at)
    return;
  timer_at = at;
  auto timer = std::make_shared<boost::asio::steady_timer>(io, at);
  // The handler holds the timer, which must live until it fires, but the State only weakly, so a
  // pending rest does not prolong it.
  timer->async_wait([weak = std::weak_ptr<State>(self), timer](const boost::system::error_code&) {
    const std::shared_ptr<State> state = weak.lock();
    if (!state)
      return;
    std::unique_lock lock(state->mutex);
    state->timer_at.reset();
    state->grant(state, std::move(lock));
  });
}

void HostLimit::acquire(std::string host, Token token, Granted granted) {
  std::unique_lock lock(state_->mutex);
  auto [found, added] = state_->hosts.try_emplace(std::move(host));
  // Arrival numbers run across all hosts, which lets grant() compare the fronts of different
  // queues.
  found->second.waiters.push_back(
      Waiter{.order = ++state_->arrivals, .token = std::move(token), .granted = std::move(granted)});
  state_->grant(state_, std::move(lock));
}

void HostLimit::sweep() {
  // The tokens are asked outside the lock, as the limit's callers may hold a token's lock.
  std::vector<std::pair<std::string, Waiter>> taken;
  {
    const std::scoped_lock lock(state_->mutex);
    for (auto& [name, host] : state_->hosts) {
      for (Waiter& waiter : host.waiters)
        taken.emplace_back(name, std::move(waiter));
      host.waiters.clear();
    }
  }
  std::vector<std::pair<std::string, Waiter>> kept;
  for (auto& entry : taken)
    if (!entry.second.token.cancelled())
      kept.push_back(std::move(entry));
  {
    const std::scoped_lock lock(state_->mutex);
    // Those kept came before any that arrived meanwhile.
    for (auto entry = kept.rbegin(); entry != kept.rend(); ++entry)
      state_->hosts[entry->first].waiters.push_front(std::move(entry->second));
  }
  // The dropped waiters are destroyed here, outside the lock.
  taken.clear();
  // The hand-out runs again because waiters that were out of the queues during the sweep could not
  // be granted by others.
  std::unique_lock lock(state_->mutex);
  state_->grant(state_, std::move(lock));
}

std::uint32_t HostLimit::in_use() const {
  const std::scoped_lock lock(state_->mutex);
  return state_->held;
}

std::size_t HostLimit::waiting() const {
  const std::scoped_lock lock(state_->mutex);
  std::size_t count = 0;
  for (const auto& [name, host] : state_->hosts)
    count += host.waiters.size();
  return count;
}

} // namespace tessalytack::io
