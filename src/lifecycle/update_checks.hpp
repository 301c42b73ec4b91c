// The daily update check: the first ten seconds after start-up, then each hour the loop looks
// whether the last check (the page's own included) is a day old. Runs on a thread of its own
// until the sleeper says the program stops.
#pragma once

#include "events/event_sink.hpp"
#include "lifecycle/clock.hpp"
#include "shell/updates/updates.hpp"

namespace tessalytack::lifecycle {

void run_update_checks(shell::updates::Updates& updates, events::EventSink& sink, const Clock& clock, Sleeper& sleeper);

} // namespace tessalytack::lifecycle
