// Where the program's events go: the page, or whatever stands in for it. Lower layers that only
// report (the lifecycle worker, the library-open thread, a second start) take an EventSink and
// never see the dispatcher.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace tessalytack::events {

using Json = nlohmann::ordered_json;

// Events pushed to the page, named in kebab-case, each with its JSON payload. Any thread; events
// emitted by one thread are delivered in the order emitted, and before any answer that thread
// gives afterwards.
class EventSink {
public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, Json payload) = 0;
};

} // namespace tessalytack::events
