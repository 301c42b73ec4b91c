/*
 * Gives one runtime and one clock, the clock made first because the runtime takes it.
 */
#include "support/test_runtime.hpp"

namespace tessalytack::testing {

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

io::Runtime& test_runtime() {
  static auto* runtime = new io::Runtime(system_clock());
  return *runtime;
}

} // namespace tessalytack::testing
