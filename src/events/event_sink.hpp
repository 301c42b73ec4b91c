// Where the program's events go: the page, or whatever stands in for it. Lower layers that only
// report (the lifecycle worker, the library-open thread, a second start) take an EventSink and
// never see the dispatcher.
#pragma once

#include "events/event_name.hpp"

#include <nlohmann/json.hpp>

namespace tessalytack::events {

using Json = nlohmann::ordered_json;

// Events pushed to the page, each one of the program's event names with its JSON payload; only
// the sink that hands them to the page spells the name (event_name()). Any thread; events emitted
// by one thread are delivered in the order emitted, and before any answer that thread gives
// afterwards.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(EventName event, Json payload) = 0;
};

} // namespace tessalytack::events
