// A value behind a mutex that is poisoned when a holder leaves by an exception: the value may
// then be half changed, so every later taker is refused instead of seeing it. Any thread.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <utility>

namespace tessalytack {

// The refusal of a poisoned lock. The lock is not held by the one refused.
struct PoisonedLock {
  static constexpr std::string_view message = "poisoned lock: another task failed inside";
};

template <class T> class Guarded;

// Holds the lock until destroyed.
template <class T> class Locked {
public:
  Locked(Locked&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  Locked& operator=(Locked&&) = delete;
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  ~Locked() {
    if (owner_ == nullptr)
      return;
    if (std::uncaught_exceptions() > exceptions_)
      owner_->poisoned_ = true;
    owner_->mutex_.unlock();
  }

  T& operator*() { return owner_->value_; }
  T* operator->() { return &owner_->value_; }

  // Marks the value as unusable for every later taker, for a failure that left it broken
  // without an exception passing through.
  void poison() { owner_->poisoned_ = true; }

private:
  friend class Guarded<T>;
  explicit Locked(Guarded<T>& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

  Guarded<T>* owner_;
  int exceptions_;
};

template <class T> class Guarded {
public:
  template <class... Args> explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock; a poisoned lock is let go again at once and refused.
  [[nodiscard]] std::expected<Locked<T>, PoisonedLock> lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      return std::unexpected(PoisonedLock{});
    }
    return Locked<T>(*this);
  }

private:
  friend class Locked<T>;
  std::mutex mutex_;
  bool poisoned_ = false; // guarded by mutex_
  T value_;               // guarded by mutex_
};

} // namespace tessalytack
