/*
 * Shares out a limited number of slots, in total and per host, by priority. take grants on the
 * spot or queues the request; queueing and release run dispatch under the mutex to pick the next
 * waiters, and tell runs their callbacks once the mutex is free. A timer withdraws a request that
 * waited too long, and whichever side first sets the request's decided flag settles its answer.
 */
#include "pictures/picture_gate.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <optional>

namespace tessalytack::pictures {

// One request for a slot, decided once: granted, or given up at its time limit.
struct PictureGate::Request {
  std::atomic<bool> decided{false};
  std::move_only_function<void(bool granted)> on_decided;

  // Called once per request, by the side that set decided. Moving the callback out frees what it
  // captured right after the call, though a timer may still hold the request.
  void decide(bool granted) {
    auto told = std::move(on_decided);
    told(granted);
  }
};

// Under the lock: hands free slots to the waiters that may have them. The grants are told after
// the lock is let go.
void PictureGate::dispatch(std::vector<Granted>& granted) {
  while (!waiting_.empty() && in_use_ < max_total) {
    std::optional<std::size_t> best;
    std::uint64_t best_priority = 0;
    // A full scan, because a waiter's priority can be raised while it waits. A host at its limit
    // is skipped without holding up the others.
    for (std::size_t i = 0; i < waiting_.size(); ++i) {
      const Waiter& w = waiting_[i];
      const auto held = per_host_.find(w.host);
      if (held != per_host_.end() && held->second >= max_per_host) {
        continue;
      }
      const std::uint64_t priority = w.priority->load();
      if (!best || priority > best_priority || (priority == best_priority && w.sequence > waiting_[*best].sequence)) {
        best = i;
        best_priority = priority;
      }
    }
    if (!best) {
      return;
    }
    Waiter chosen = std::move(waiting_[*best]);
    waiting_[*best] = std::move(waiting_.back());
    waiting_.pop_back();
    ++in_use_;
    ++per_host_[chosen.host];
    granted.push_back({std::move(chosen.host), std::move(chosen.request)});
  }
}

void PictureGate::tell(std::vector<Granted>& granted) {
  for (Granted& grant : granted) {
    if (!grant.request->decided.exchange(true)) {
      grant.request->decide(true);
    } else {
      // It gave up at that very moment: the slot goes back.
      release(grant.host);
    }
  }
}

void PictureGate::release(const std::string& host) {
  std::vector<Granted> granted;
  {
    const std::lock_guard lock(mutex_);
    in_use_ -= std::min<std::size_t>(in_use_, 1);
    if (const auto held = per_host_.find(host); held != per_host_.end()) {
      if (held->second <= 1) {
        per_host_.erase(held);
      } else {
        --held->second;
      }
    }
    dispatch(granted);
  }
  tell(granted);
}

void PictureGate::withdraw(std::uint64_t sequence, const std::shared_ptr<Request>& request) {
  if (request->decided.exchange(true)) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    // Not found means that dispatch has already taken the waiter out; tell then sees decided set
    // and gives the slot back.
    if (const auto it = std::ranges::find(waiting_, sequence, &Waiter::sequence); it != waiting_.end()) {
      *it = std::move(waiting_.back());
      waiting_.pop_back();
    }
  }
  request->decide(false);
}

void PictureGate::take(io::Runtime& runtime, const std::string& host, PriorityCell priority,
                       std::chrono::milliseconds limit, std::move_only_function<void(bool)> decided) {
  auto request = std::make_shared<Request>();
  request->on_decided = std::move(decided);
  std::vector<Granted> granted;
  std::uint64_t sequence = 0;
  {
    const std::lock_guard lock(mutex_);
    const auto held = per_host_.find(host);
    const std::size_t host_count = held == per_host_.end() ? 0 : held->second;
    // With others waiting, a newcomer queues even if a slot is free, so that dispatch compares the
    // priorities.
    if (in_use_ < max_total && host_count < max_per_host && waiting_.empty()) {
      ++in_use_;
      ++per_host_[host];
      granted.push_back({host, request});
    } else {
      sequence = ++next_sequence_;
      waiting_.push_back({host, std::move(priority), sequence, request});
      dispatch(granted);
    }
  }
  tell(granted);
  // 0 marks a request that never queued; neither it nor one already decided needs a timer.
  if (sequence == 0 || request->decided.load()) {
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.io_executor(), limit);
  // The handler holds a bare this, so the gate must outlive its timers; after a grant, withdraw
  // finds decided set and returns.
  timer->async_wait([this, timer, sequence, request](const boost::system::error_code& error) {
    if (!error) {
      withdraw(sequence, request);
    }
  });
}

PictureGate::Load PictureGate::load() {
  const std::lock_guard lock(mutex_);
  return {in_use_, waiting_.size()};
}

} // namespace tessalytack::pictures
