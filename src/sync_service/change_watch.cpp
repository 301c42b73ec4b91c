/*
 * Groups counter increases into bursts and decides when each burst is reported. first_change_at_
 * marks a pending burst, and last_change_at_ has meaning only while it is set.
 */
#include "sync_service/change_watch.hpp"

#include <algorithm>

namespace tessalytack::sync_service {

bool ChangeWatch::tick(std::optional<std::int64_t> value, Instant now) {
  using std::chrono::seconds;
  if (value) {
    // A first read only sets the counter: it cannot tell what changed before it.
    if (last_counter_ && *value > *last_counter_) {
      if (!first_change_at_)
        first_change_at_ = now;
      last_change_at_ = now;
    }
    // Keeping the maximum means 10, 8, 9 is no change, but 11 is.
    last_counter_ = last_counter_ ? std::max(*last_counter_, *value) : *value;
  }
  if (!first_change_at_)
    return false;
  const bool quiet = now - *last_change_at_ >= seconds(1);
  // Changes every half second never fall quiet, so this limit reports them.
  const bool overdue = now - *first_change_at_ >= seconds(5);
  if (!quiet && !overdue)
    return false;
  first_change_at_.reset();
  return true;
}

std::optional<ChangeWatch::Instant> ChangeWatch::due() const {
  if (!first_change_at_)
    return std::nullopt;
  return std::min(*last_change_at_ + std::chrono::seconds(1), *first_change_at_ + std::chrono::seconds(5));
}

} // namespace tessalytack::sync_service
