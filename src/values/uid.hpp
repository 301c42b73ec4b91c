// Uids of new bookmarks, collections and tags: UUID version 7 (RFC 9562) with a dedicated 42-bit
// counter (method 1), so that the uids one process makes strictly increase, across all threads and
// also when the system clock steps back. The text is 36 lower-case characters, 8-4-4-4-12.
// new_uid: any thread. The step functions: the caller owns the state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace tessalytack::values {

using UidBytes = std::array<std::uint8_t, 16>;

// What the previous uid used: its millisecond field and its counter.
struct UidCounterState {
  std::uint64_t millis = 0;
  std::uint64_t counter = 0;
};

// Answers 64 random bits.
using RandomBits = std::function<std::uint64_t()>;

// Moves the state on for one clock reading and builds the uid's 128 bits: 48 bits of Unix
// milliseconds, version 7, the counter's upper 12 bits, variant 10, its lower 30 bits, 32 random
// bits. A reading at or behind the previous millisecond keeps that millisecond and counts on.
[[nodiscard]] UidBytes next_uid_bytes(UidCounterState& state, std::uint64_t now_millis, const RandomBits& random);

[[nodiscard]] std::string uid_text(const UidBytes& bytes);

// A new uid from the process-wide counter state, the real-time clock and getrandom(2).
[[nodiscard]] std::string new_uid();

// A random UUID of version 4, 36 lower-case characters 8-4-4-4-12, from getrandom(2): names of
// temporary folders that must never meet another's.
[[nodiscard]] std::string random_uuid_v4();

} // namespace tessalytack::values
