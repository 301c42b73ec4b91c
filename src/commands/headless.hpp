// Running commands without a window: the tt tool, the tests and the benchmarks call the same
// dispatcher and table as the page, and wait for each answer. Any thread except the blocking
// pool's.
#pragma once

#include "commands/dispatch.hpp"
#include "events/event_sink.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessalytack::commands {

struct CallAnswer {
  bool resolved = false;
  // The value, the error record or the dispatch text.
  Json value;

  friend bool operator==(const CallAnswer&, const CallAnswer&) = default;
};

// Calls the command and waits for its answer; a name outside the table answers the page's
// not-found text, as the shell does.
[[nodiscard]] CallAnswer call_command(const Dispatcher& dispatcher, std::string_view name, Json args);

// The same with the arguments as JSON text, read as the page's are; a text that is not JSON, or
// nests too deep, answers the reader's text.
[[nodiscard]] CallAnswer call_command_text(const Dispatcher& dispatcher, std::string_view name, std::string_view args);

// Keeps every event in the order it arrived, under the name the page hears. Any thread.
class RecordingSink final : public events::EventSink {
public:
  void emit(events::EventName event, Json payload) override;

  [[nodiscard]] std::vector<std::pair<std::string, Json>> events() const;
  [[nodiscard]] std::vector<std::pair<std::string, Json>> take();

private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<std::pair<std::string, Json>> events_;
};

} // namespace tessalytack::commands
