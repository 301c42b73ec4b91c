// The I/O runtime of a test program, for the application handles, database states and fetchers
// its tests make, as the program's composition root makes one for the program. Made at first use
// and never destroyed: work a test started may still be handed over while the program exits.
// Any thread.
#pragma once

#include "base/clock.hpp"
#include "io/runtime.hpp"

namespace tessalytack::testing {

[[nodiscard]] io::Runtime& test_runtime();

// The system clock that the test runtime carries, for runtimes a test makes of its own; a test
// that moves time makes a FakeClock (support/fake_clock.hpp) instead.
[[nodiscard]] const Clock& system_clock();

} // namespace tessalytack::testing
