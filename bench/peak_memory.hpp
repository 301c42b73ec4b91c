// The peak resident memory of this process, and restarting its measure before the part of a
// benchmark whose own peak is wanted. Linux only; the benchmark's thread.
#pragma once

#include <cstdint>

namespace tessalytack::bench {

// Sets the peak back to the memory resident now, so that a later peak_memory_bytes() measures the
// work in between. Where the kernel refuses, the peak stays the whole run's.
void restart_peak_memory();

// The peak resident memory since the start or the last restart (VmHWM; ru_maxrss when that
// cannot be read).
[[nodiscard]] std::uint64_t peak_memory_bytes();

// The memory resident now (VmRSS), 0 when it cannot be read.
[[nodiscard]] std::uint64_t resident_memory_bytes();

} // namespace tessalytack::bench
