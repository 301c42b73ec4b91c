/*
 * Hands out slots by ticket: a caller goes on when its number is served and a slot is free, and
 * its Permit gives the slot back on destruction.
 */
#include "web/fetch_slots.hpp"

namespace tessalytack::web {

FetchSlots::Permit::~Permit() {
  if (slots_ != nullptr)
    slots_->release();
}

FetchSlots::Permit FetchSlots::acquire() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  freed_.wait(lock, [&] { return serving_ == ticket && free_ > 0; });
  ++serving_;
  --free_;
  ++held_;
  // The next in line may find a slot free too.
  freed_.notify_all();
  return Permit(*this);
}

std::uint32_t FetchSlots::in_use() const {
  const std::scoped_lock lock(mutex_);
  return held_;
}

void FetchSlots::release() {
  {
    const std::scoped_lock lock(mutex_);
    ++free_;
    --held_;
  }
  // All waiters must wake, since only the one whose ticket is being served can go on.
  freed_.notify_all();
}

FetchSlots& preview_fetch_slots() {
  static FetchSlots slots(4);
  return slots;
}

} // namespace tessalytack::web
