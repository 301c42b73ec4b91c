// A limit on how many pieces of work run at once, waited for without holding a thread: a waiter
// is called back once a slot is free, in order of arrival. Any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tessalytack::io {

class Limit {
  struct State;

public:
  explicit Limit(std::uint32_t slots);
  ~Limit();
  Limit(const Limit&) = delete;
  Limit& operator=(const Limit&) = delete;

  // Holds one slot until destroyed; outlives the limit safely.
  class Permit {
  public:
    Permit(Permit&& other) noexcept = default;
    Permit& operator=(Permit&&) = delete;
    ~Permit();

  private:
    friend class Limit;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  using Granted = std::move_only_function<void(Permit)>;

  // Calls `granted` behind every earlier waiter: on the caller's thread when a slot is free now,
  // otherwise on the thread whose permit frees one. A waiter left when the limit goes is
  // destroyed uncalled.
  void acquire(Granted granted);

  // Permits now held, for tests of the limit.
  [[nodiscard]] std::uint32_t in_use() const;

private:
  struct State {
    std::mutex mutex;
    // Guarded by mutex.
    std::uint32_t free = 0;
    std::uint32_t held = 0;
    std::deque<Granted> waiters;
    // A thread hands out slots now; others leave the handing out to it.
    bool granting = false;

    void grant(std::shared_ptr<State> self, std::unique_lock<std::mutex> lock);
  };

  std::shared_ptr<State> state_;
};

} // namespace tessalytack::io
