// Work started for an owner delivers its result only while the owner lives: the owner holds a
// Scope, the work a Token, and a result goes out through Token::deliver, which checks the scope
// first. Closing the scope waits for a delivery that runs and refuses every later one. Any thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace tessalytack::io {

class Token {
public:
  Token() = default;

  // Runs `delivery` unless the scope closed; false when it did not run.
  template <class F> bool deliver(F&& delivery) const {
    if (!state_)
      return false;
    const std::lock_guard lock(state_->mutex);
    if (!state_->open)
      return false;
    std::forward<F>(delivery)();
    return true;
  }

  [[nodiscard]] bool cancelled() const {
    if (!state_)
      return true;
    const std::lock_guard lock(state_->mutex);
    return !state_->open;
  }

private:
  friend class Scope;
  struct State {
    // Recursive: a delivery may start work that delivers at once.
    std::recursive_mutex mutex;
    bool open = true;
  };
  explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Scope {
public:
  Scope() : state_(std::make_shared<Token::State>()) {}
  ~Scope() { close(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  [[nodiscard]] Token token() const { return Token(state_); }

  void close() {
    const std::lock_guard lock(state_->mutex);
    state_->open = false;
  }

private:
  std::shared_ptr<Token::State> state_;
};

} // namespace tessalytack::io
