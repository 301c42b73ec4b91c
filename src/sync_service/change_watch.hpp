// The change watcher's bookkeeping: which reads of the library's own change counter are new local
// changes, and when the client is to be asked to send them (a second after the last change, at
// least every five seconds while changes keep coming). Pure; the watcher's queue alone uses it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tessalytack::sync_service {

class ChangeWatch {
public:
  using Instant = std::chrono::steady_clock::time_point;

  // `start` is the counter read when the client started; none when that read failed.
  explicit ChangeWatch(std::optional<std::int64_t> start) : last_counter_(start) {}

  // One tick: `value` is this pass's read (none when the library was busy or the read failed).
  // True when the client is to be asked now.
  [[nodiscard]] bool tick(std::optional<std::int64_t> value, Instant now);
  // When a pending change is next to be looked at (a quiet second after the last change, five
  // seconds after the first); none while no change is pending.
  [[nodiscard]] std::optional<Instant> due() const;

private:
  std::optional<std::int64_t> last_counter_;
  std::optional<Instant> first_change_at_;
  std::optional<Instant> last_change_at_;
};

} // namespace tessalytack::sync_service
