// A limit per host beside one over all hosts: at most `slots` pieces of work at once, at most
// `per_host` of one host, and where a host needs a rest, `spacing` from the end of one of its
// pieces to the start of the next. A waiter holds no thread: it is called back once it may start,
// behind every earlier waiter that may start then (a host that must wait holds up no other), and
// the rest of a host is waited for on an io timer. A waiter whose token was cancelled is dropped
// uncalled. Any thread.
#pragma once

#include "io/scope.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessalytack::io {

class HostLimit {
  struct State;

public:
  using Clock = std::chrono::steady_clock;

  struct Rules {
    std::uint32_t slots = 1;
    std::uint32_t per_host = 1;
    std::chrono::nanoseconds spacing{};
  };

  HostLimit(boost::asio::io_context::executor_type io, Rules rules);
  ~HostLimit();
  HostLimit(const HostLimit&) = delete;
  HostLimit& operator=(const HostLimit&) = delete;

  // Holds one slot of its host until destroyed; outlives the limit safely.
  class Permit {
  public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

  private:
    friend class HostLimit;
    Permit(std::shared_ptr<State> state, std::string host) : state_(std::move(state)), host_(std::move(host)) {}
    std::shared_ptr<State> state_;
    std::string host_;
  };

  using Granted = std::move_only_function<void(Permit)>;

  // Calls `granted` once a slot of `host` may start: on the caller's thread when it may start now,
  // on the thread whose permit frees a slot, or on an io thread when a host's rest ends. Destroyed
  // uncalled when `token` is cancelled first (seen when its turn comes, or by sweep()) or when the
  // limit goes.
  void acquire(std::string host, Token token, Granted granted);

  // Drops now the waiters whose token was cancelled, so that what they hold goes at once.
  void sweep();

  // Permits now held, and waiters not yet called, for tests of the limit.
  [[nodiscard]] std::uint32_t in_use() const;
  [[nodiscard]] std::size_t waiting() const;

private:
  struct Waiter {
    std::uint64_t order = 0;
    Token token;
    Granted granted;
  };
  struct Host {
    std::deque<Waiter> waiters;
    std::uint32_t running = 0;
    Clock::time_point rested_at{};
  };
  struct State {
    State(boost::asio::io_context::executor_type executor, Rules limits) : io(std::move(executor)), rules(limits) {}

    boost::asio::io_context::executor_type io;
    const Rules rules;
    std::mutex mutex;
    // Guarded by mutex.
    std::uint32_t held = 0;
    std::uint64_t arrivals = 0;
    std::map<std::string, Host, std::less<>> hosts;
    std::optional<Clock::time_point> timer_at;
    // A thread hands out slots now; others leave the handing out to it.
    bool granting = false;

    void grant(const std::shared_ptr<State>& self, std::unique_lock<std::mutex> lock);
    void wake_at(const std::shared_ptr<State>& self, Clock::time_point at);
    void forget_if_idle(std::map<std::string, Host, std::less<>>::iterator host, Clock::time_point now);
  };

  std::shared_ptr<State> state_;
};

} // namespace tessalytack::io
