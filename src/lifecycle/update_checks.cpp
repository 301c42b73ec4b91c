/*
 * Asks for an update check when none is on record or the last is at least 24 hours old; the
 * sleeper returning false ends the loop.
 */
#include "lifecycle/update_checks.hpp"

namespace tessalytack::lifecycle {

void run_update_checks(shell::updates::Updates& updates, events::EventSink& sink, const Clock& clock,
                       Sleeper& sleeper) {
  using namespace std::chrono_literals;
  if (!sleeper.sleep_for(10s))
    return;
  for (;;) {
    const std::optional<WallTime> last = updates.last_check();
    if (!last || clock.utc_now() - *last >= 24h)
      (void)updates.check(sink);
    if (!sleeper.sleep_for(1h))
      return;
  }
}

} // namespace tessalytack::lifecycle
