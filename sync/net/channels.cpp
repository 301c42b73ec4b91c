/*
 * Carries requests and events between threads through two queues, each guarded by its own mutex. A
 * sender pushes under the lock, releases it and then calls the listener, which wakes a reader that
 * does not block; the reader comes back through try_take or try_next.
 */
#include "sync/net/channels.hpp"

namespace tessalytack::sync::net {

bool RequestQueue::send(ClientRequest request) {
  {
    const std::lock_guard lock(mutex_);
    if (closed_)
      return false;
    queue_.push_back(std::move(request));
  }
  // Outside the lock, because nudge takes mutex_ itself.
  nudge();
  return true;
}

void RequestQueue::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  nudge();
}

void RequestQueue::nudge() {
  std::function<void()> listener;
  {
    const std::lock_guard lock(mutex_);
    listener = listener_;
  }
  // Called unlocked: the listener may take other locks.
  if (listener)
    listener();
}

// A waiting request hides the close: two requests and then close give request, request, closed.
RequestQueue::Next RequestQueue::try_take() {
  const std::lock_guard lock(mutex_);
  if (!queue_.empty()) {
    Next next{std::move(queue_.front()), false};
    queue_.pop_front();
    return next;
  }
  return Next{std::nullopt, closed_};
}

bool RequestQueue::closed() const {
  const std::lock_guard lock(mutex_);
  return closed_ && queue_.empty();
}

// A sender that has already copied the old listener may still call it once after this returns.
void RequestQueue::set_listener(std::function<void()> listener) {
  const std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void EventQueue::send(ClientEvent event) {
  std::function<void()> listener;
  {
    const std::lock_guard lock(mutex_);
    if (reader_gone_)
      return;
    queue_.push_back(std::move(event));
    listener = listener_;
  }
  ready_.notify_all();
  if (listener)
    listener();
}

std::optional<ClientEvent> EventQueue::try_next() {
  const std::lock_guard lock(mutex_);
  if (queue_.empty())
    return std::nullopt;
  ClientEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

void EventQueue::set_listener(std::function<void()> listener) {
  const std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

std::optional<ClientEvent> EventQueue::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, so a spurious wake does not end the wait.
  if (!ready_.wait_for(lock, timeout, [this] { return !queue_.empty(); }))
    return std::nullopt;
  ClientEvent event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::vector<ClientEvent> EventQueue::drain() {
  const std::lock_guard lock(mutex_);
  std::vector<ClientEvent> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

// From here on send returns before it reaches the queue or the listener.
void EventQueue::drop_reader() {
  const std::lock_guard lock(mutex_);
  reader_gone_ = true;
  queue_.clear();
}

} // namespace tessalytack::sync::net
