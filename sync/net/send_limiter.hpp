// The send limiter: two token buckets that every message written to the relay pays from, one of
// messages (shared by the account's devices, so each takes its share) and one of bytes (this
// device's own). The arithmetic only; the connection sleeps the waits it answers. One task only.
#pragma once

#include "base/clock.hpp"
#include "sync/net/net_config.hpp"

#include <cstdint>

namespace tessalytack::sync::net {

struct LimiterRates {
  double messages_per_second = 15.0;
  double message_burst = 15.0;
  double bytes_per_minute = 25'165'824.0;
  double byte_burst = 8'388'608.0;
};

[[nodiscard]] LimiterRates limiter_rates(const NetConfig& config);

class SendLimiter {
public:
  // Full buckets, one device.
  SendLimiter(LimiterRates rates, SteadyTime now);

  // Credits the time passed since the last refill.
  void refill(SteadyTime now);
  // A count of 0 counts as 1; the same count changes nothing. A lower share cuts the message
  // tokens to the new cap; a higher one only raises the cap.
  void set_devices(unsigned count, SteadyTime now);
  // Takes one message and its cost in bytes when both buckets hold them and answers zero;
  // otherwise takes nothing and answers how long to wait before asking again (at least 1 ms).
  [[nodiscard]] Duration try_acquire(std::uint64_t length, SteadyTime now);

  [[nodiscard]] double message_tokens() const { return message_tokens_; }
  [[nodiscard]] double byte_tokens() const { return byte_tokens_; }
  [[nodiscard]] unsigned devices() const { return devices_; }
  [[nodiscard]] double message_cap() const;

private:
  [[nodiscard]] double message_rate() const { return rates_.messages_per_second / devices_; }
  [[nodiscard]] double byte_rate() const { return rates_.bytes_per_minute / 60.0; }

  LimiterRates rates_;
  SteadyTime last_refill_;
  double message_tokens_;
  double byte_tokens_;
  unsigned devices_ = 1;
};

} // namespace tessalytack::sync::net
