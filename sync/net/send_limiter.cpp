#include "sync/net/send_limiter.hpp"

#include <algorithm>
#include <cmath>

namespace tessalytack::sync::net {

LimiterRates limiter_rates(const NetConfig& config) {
  return {.messages_per_second = config.messages_per_second,
          .message_burst = config.message_burst,
          .bytes_per_minute = config.bytes_per_minute,
          .byte_burst = config.byte_burst};
}

SendLimiter::SendLimiter(LimiterRates rates, SteadyTime now)
    : rates_(rates), last_refill_(now), message_tokens_(rates.message_burst), byte_tokens_(rates.byte_burst) {}

double SendLimiter::message_cap() const { return std::max(rates_.message_burst / devices_, 1.0); }

void SendLimiter::refill(SteadyTime now) {
  // The steady clock never goes back, but a caller's reading taken before the last one may come late.
  const double elapsed = std::max(std::chrono::duration<double>(now - last_refill_).count(), 0.0);
  last_refill_ = std::max(now, last_refill_);
  message_tokens_ = std::min(message_tokens_ + elapsed * message_rate(), message_cap());
  byte_tokens_ = std::min(byte_tokens_ + elapsed * byte_rate(), rates_.byte_burst);
}

void SendLimiter::set_devices(unsigned count, SteadyTime now) {
  const unsigned devices = std::max(count, 1U);
  if (devices == devices_)
    return;
  // The time already passed is credited at the old share.
  refill(now);
  devices_ = devices;
  message_tokens_ = std::min(message_tokens_, message_cap());
}

Duration SendLimiter::try_acquire(std::uint64_t length, SteadyTime now) {
  // A message larger than the byte bucket pays a full bucket, so that it can still go out.
  const double cost = std::min(static_cast<double>(length), rates_.byte_burst);
  refill(now);
  if (message_tokens_ >= 1.0 && byte_tokens_ >= cost) {
    message_tokens_ -= 1.0;
    byte_tokens_ -= cost;
    return Duration::zero();
  }
  const double seconds = std::max(
      {std::max(1.0 - message_tokens_, 0.0) / message_rate(), std::max(cost - byte_tokens_, 0.0) / byte_rate(), 0.001});
  // Rounded up, so that one sleep covers the shortfall.
  return std::chrono::ceil<Duration>(std::chrono::duration<double>(seconds));
}

} // namespace tessalytack::sync::net
