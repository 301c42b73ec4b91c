/*
 * Builds version 7 uids from a clock reading, a counter and random bits, and version 4 uids from
 * random bits alone. new_uid holds one lock while it reads the clock, steps the shared state and
 * draws from its pool; the text is made after the lock is released. random_uuid_v4 has a lock and
 * a pool of its own. Both pools fill from the kernel and end the process if that fails.
 */
#include "values/uid.hpp"

#include "base/diag.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tessalytack::values {

namespace {

constexpr std::uint64_t kCounterLimit = std::uint64_t{1} << 42;
// A restarted counter is below 2^41, which leaves at least 2^41 steps before kCounterLimit within
// one millisecond.
constexpr std::uint64_t kRestartMask = (std::uint64_t{1} << 41) - 1; // restarts keep the top bit clear
constexpr std::uint64_t kLowCounterMask = (std::uint64_t{1} << 30) - 1;
constexpr std::uint64_t kMillisMask = (std::uint64_t{1} << 48) - 1;

void restart(UidCounterState& state, std::uint64_t millis, const RandomBits& random) {
  state.millis = millis;
  state.counter = random() & kRestartMask;
}

// Random bytes read from the kernel in blocks, so that a uid costs no system call of its own.
// Guarded by the uid lock.
class RandomPool {
public:
  std::uint64_t next() {
    // The 512 bytes are 64 whole draws of 8, so used_ meets the end exactly and no draw reads past
    // it.
    if (used_ == buffer_.size())
      refill();
    std::uint64_t bits = 0;
    std::memcpy(&bits, buffer_.data() + used_, sizeof bits);
    used_ += sizeof bits;
    return bits;
  }

private:
  void refill() {
    std::size_t filled = 0;
    while (filled < buffer_.size()) {
      const ssize_t got = getrandom(buffer_.data() + filled, buffer_.size() - filled, 0);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        // Without a random source uids could repeat across processes; refuse to go on.
        diag("the system random source failed: {}", std::strerror(errno));
        std::abort();
      }
      // getrandom may give fewer bytes than asked for; the loop then asks for the rest.
      filled += static_cast<std::size_t>(got);
    }
    used_ = 0;
  }

  std::array<std::uint8_t, 512> buffer_{};
  // Starts as used up, so the first draw fills the buffer.
  std::size_t used_ = buffer_.size();
};

std::uint64_t unix_millis_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

} // namespace

UidBytes next_uid_bytes(UidCounterState& state, std::uint64_t now_millis, const RandomBits& random) {
  if (now_millis > state.millis) {
    restart(state, now_millis, random);
  } else if (++state.counter >= kCounterLimit) {
    // With the counter full, the millisecond moves one ahead of the state's; clock readings at or
    // behind it then count on from there.
    restart(state, state.millis + 1, random);
  }
  // The counter's bits stand before the random tail, so comparing uids from the left compares the
  // millisecond, then the counter.
  const std::uint64_t high = ((state.millis & kMillisMask) << 16) | (std::uint64_t{7} << 12) | (state.counter >> 30);
  const std::uint64_t low =
      (std::uint64_t{0b10} << 62) | ((state.counter & kLowCounterMask) << 32) | (random() & 0xFFFF'FFFF);
  UidBytes bytes{};
  for (int i = 0; i < 8; ++i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
  }
  return bytes;
}

std::string uid_text(const UidBytes& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

std::string new_uid() {
  // One state per process: the increasing order must hold across every thread.
  static std::mutex lock;
  static UidCounterState state;
  static RandomPool pool;
  static const RandomBits random = [] { return pool.next(); };
  UidBytes bytes;
  {
    const std::scoped_lock guard(lock);
    bytes = next_uid_bytes(state, unix_millis_now(), random);
  }
  return uid_text(bytes);
}

std::string random_uuid_v4() {
  static std::mutex lock;
  static RandomPool pool;
  UidBytes bytes{};
  {
    const std::scoped_lock guard(lock);
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
      const std::uint64_t bits = pool.next();
      std::memcpy(bytes.data() + i, &bits, sizeof bits);
    }
  }
  // The upper four bits become the version and, in byte 8, the upper two become the variant: 0xff
  // turns into 0x4f and 0xbf.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return uid_text(bytes);
}

} // namespace tessalytack::values
