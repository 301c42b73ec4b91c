// The two channels between the sync service and its running client: requests in (unbounded,
// ordered; dropping the sender stops the client) and events out (unbounded, ordered; sending
// never waits). Senders and the event reader on any thread; the request reader on the client's
// strand, woken through its doorbell.
#pragma once

#include "sync/session/session.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::sync::net {

class RequestQueue {
public:
  // False once closed.
  bool send(ClientRequest request);
  // The sender's end goes: what was sent is still taken, then the reader sees the end.
  void close();

  struct Next {
    std::optional<ClientRequest> request;
    bool closed = false;
  };
  // The oldest request, or whether the queue is closed, without waiting.
  [[nodiscard]] Next try_take();
  [[nodiscard]] bool closed() const;
  // Wakes the reader without a request, to look at its clock again (tests that move a fake one).
  void nudge();
  // Called (from the sending thread) after every send and on close; empty for none.
  void set_listener(std::function<void()> listener);

private:
  mutable std::mutex mutex_;
  std::deque<ClientRequest> queue_; // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
  std::function<void()> listener_;  // guarded by mutex_
};

// The sync service's end: closes the queue when it goes.
class RequestSender {
public:
  explicit RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}
  ~RequestSender() { reset(); }
  RequestSender(RequestSender&&) = default;
  RequestSender& operator=(RequestSender&&) = default;

  bool send(ClientRequest request) { return queue_ && queue_->send(std::move(request)); }
  void reset() {
    if (queue_)
      queue_->close();
    queue_.reset();
  }

private:
  std::shared_ptr<RequestQueue> queue_;
};

enum class StopReason : std::uint8_t { Shutdown, Auth, Revoked, UpdateNeeded, DeviceLimit, Replaced };

// What the reconnect task itself reports, next to the session's events.
struct ConnectionClosed {
  std::optional<std::string> reason;
  std::optional<std::uint16_t> code;
  friend bool operator==(const ConnectionClosed&, const ConnectionClosed&) = default;
};
struct RetryScheduled {
  std::chrono::nanoseconds delay{};
  friend bool operator==(const RetryScheduled&, const RetryScheduled&) = default;
};
struct ConnectionStopped {
  StopReason reason = StopReason::Shutdown;
  friend bool operator==(const ConnectionStopped&, const ConnectionStopped&) = default;
};

struct ClientEvent {
  std::variant<SessionEvent, ConnectionClosed, RetryScheduled, ConnectionStopped> body;
};

class EventQueue {
public:
  // Never waits; dropped once the reader is gone.
  void send(ClientEvent event);
  // The next event, waiting at most `timeout`.
  [[nodiscard]] std::optional<ClientEvent> next(std::chrono::milliseconds timeout);
  // The next event without waiting; none when nothing is queued.
  [[nodiscard]] std::optional<ClientEvent> try_next();
  // Called (from the sending thread, unlocked) after every event queued; empty for none. A
  // reader that does not wait hears of its events this way.
  void set_listener(std::function<void()> listener);
  // Everything sent so far, without waiting.
  [[nodiscard]] std::vector<ClientEvent> drain();
  void drop_reader();

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ClientEvent> queue_;  // guarded by mutex_
  bool reader_gone_ = false;       // guarded by mutex_
  std::function<void()> listener_; // guarded by mutex_
};

} // namespace tessalytack::sync::net
