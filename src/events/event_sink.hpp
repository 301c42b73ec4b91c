// Where the program's events go: the page, or whatever stands in for it. Lower layers that only
// report (the lifecycle worker, the library-open thread, a second start) take an EventSink and
// never see the dispatcher.
#pragma once

#include "events/event_name.hpp"

#include <nlohmann/json.hpp>

#include <string>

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
  // The same with the payload already written as JSON text, which a sink that sends text on
  // passes as it is; this one reads it back into a value.
  virtual void emit_text(EventName event, std::string payload) { emit(event, Json::parse(payload)); }
};

} // namespace tessalytack::events
