// The events the program pushes to the page: their names, the emitter that writes their payloads,
// and the thinning of frequent progress reports. Any thread; an emitter never waits for the page,
// and a body emits its own events before it answers, so the page has them by the time the answer
// arrives.
#pragma once

#include "commands/dispatch.hpp"
#include "events/event_name.hpp"
#include "events/event_sink.hpp"
#include "library_state/library_status.hpp"
#include "records/edits.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::commands {

// Change records of the bookmark events.
[[nodiscard]] records::ChangeEvent change_created(const records::Bookmark& bookmark);
[[nodiscard]] records::ChangeEvent change_updated(const records::Bookmark& bookmark);
// A bookmark deleted for good goes out with its last revision plus one and no record.
[[nodiscard]] records::ChangeEvent change_deleted(std::int64_t id, std::int64_t last_revision);

// The script that hands one event to the page, its payload given as JSON text. The message goes in
// as a string literal of its JSON text, which the page reads with JSON.parse: for a large payload
// that is quicker than a script literal.
[[nodiscard]] std::string event_script(events::EventName event, std::string_view payload);

class Emitter {
public:
  explicit Emitter(events::EventSink& sink) : sink_(&sink) {}

  // Payloads whose records belong to other areas are passed as their JSON.
  void emit(events::EventName event, Json payload) const;

  void bookmark_changed(const records::ChangeEvent& change) const;
  void bookmarks_changed(std::span<const records::ChangeEvent> changes) const;
  // One change as `bookmark-changed`, several as one `bookmarks-changed`, none as nothing.
  void bookmark_changes(std::span<const records::ChangeEvent> changes) const;
  void library_invalidated() const;
  void library_status(const library_state::LibraryStatus& status) const;
  void duplicates_changed() const;
  void open_request() const;
  void close_to_background() const;

private:
  events::EventSink* sink_;
};

// Lets a frequent progress report through only when at least the interval has passed since the
// last one let through, or when the report must be sent (the first and the last of a run).
// Any thread.
class ProgressThinner {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kInterval{100};

  // `clock` reads the program's steady clock.
  explicit ProgressThinner(Clock clock, std::chrono::milliseconds interval = kInterval)
      : clock_(std::move(clock)), interval_(interval) {}

  enum class Report : std::uint8_t { may_skip, must_send };

  // Whether this report goes out; a report that goes out starts the next interval.
  [[nodiscard]] bool let_through(Report report = Report::may_skip);

private:
  const Clock clock_;
  const std::chrono::milliseconds interval_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> last_;
};

} // namespace tessalytack::commands
