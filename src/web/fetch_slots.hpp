// A counting limit on fetches running at once, served in order of arrival. Any thread; acquire
// blocks until a slot is free.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tessalytack::web {

class FetchSlots {
public:
  explicit FetchSlots(std::uint32_t slots) : free_(slots) {}
  FetchSlots(const FetchSlots&) = delete;
  FetchSlots& operator=(const FetchSlots&) = delete;

  // Holds one slot until it is destroyed.
  class Permit {
  public:
    explicit Permit(FetchSlots& slots) : slots_(&slots) {}
    Permit(Permit&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
    Permit& operator=(Permit&&) = delete;
    ~Permit();

  private:
    FetchSlots* slots_;
  };

  // Waits behind every earlier caller that still waits.
  [[nodiscard]] Permit acquire();

  // Callers now holding a slot, for tests of the limit.
  [[nodiscard]] std::uint32_t in_use() const;

private:
  void release();

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  // Guarded by mutex_.
  std::uint32_t free_;
  std::uint32_t held_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The program's one limit on link preview fetches: four at once for all callers.
[[nodiscard]] FetchSlots& preview_fetch_slots();

} // namespace tessalytack::web
