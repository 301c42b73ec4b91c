// What a command body gives back on success: its JSON answer and the events its work caused, in
// the order the page is to receive them, all before the answer. A body runs with the library
// locks held; the events go out only after they are let go. Plain values; any thread.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"
#include "error/command_error.hpp"
#include "error/sqlite_error.hpp"
#include "events/event_name.hpp"
#include "library/bookmarks/trash.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace tessalytack::commands {

using Json = nlohmann::ordered_json;

struct Event {
  events::EventName name;
  Json payload;
  // The payload written as JSON text instead, with `payload` null; empty when the payload is the
  // value. Ten thousand changed bookmarks go to the page as one text, never as values.
  std::string text{};

  friend bool operator==(const Event&, const Event&) = default;
};

struct Answer {
  Json value;
  std::vector<Event> events;
  // Work a library body leaves for a step of its own, queued once the answer has gone: what later
  // calls will need, built while the page draws this one's answer.
  std::function<void(db::Connection&)> afterwards{};
  // The answer written as JSON text instead, with `value` null; empty when the answer is the value.
  std::string text{};
};

using BodyResult = std::expected<Answer, error::CommandError>;

[[nodiscard]] inline Answer answer(Json value, std::vector<Event> events = {}) {
  return Answer{std::move(value), std::move(events)};
}

// A list of one event, moved in: a list made from braces copies its elements, and a payload can
// hold a hundred thousand bookmarks.
[[nodiscard]] inline std::vector<Event> one_event(Event event) {
  std::vector<Event> events;
  events.push_back(std::move(event));
  return events;
}

// The answer with every text in it read back into its value, for a caller that looks into them.
[[nodiscard]] BodyResult as_values(BodyResult&& result);

// A database failure as the error record, so that a body can TRY a library call.
template <class T>
[[nodiscard]] std::expected<T, error::CommandError> via_sqlite(std::expected<T, db::DbError>&& result) {
  return error::from_sqlite_result(std::move(result));
}

// Room for a text that lists bookmarks, taken at once so that it is never copied as it grows: a
// bookmark's record or change is rarely longer, and room that is never written is never touched.
inline constexpr std::size_t kRoomPerBookmark = 1024;

// The change events of the bookmarks one command changed: nothing for none, `bookmark-changed`
// for one, one `bookmarks-changed` listing them all for several; each of kind "updated".
[[nodiscard]] std::vector<Event> bookmark_change_events(std::span<const records::Bookmark> bookmarks);
// The same, the bookmarks moved into the events: a bulk change's ten thousand records are not
// copied first.
[[nodiscard]] std::vector<Event> bookmark_change_events(std::vector<records::Bookmark>&& bookmarks);
// The same events with their payloads written straight to JSON text.
[[nodiscard]] std::vector<Event> bookmark_change_texts(std::vector<records::Bookmark>&& bookmarks);

// `bookmark-changed` for one bookmark as it now is.
[[nodiscard]] Event bookmark_changed(records::ChangeKind kind, const records::Bookmark& bookmark);

// The change record of a bookmark deleted for good: its revision raised by one, no bookmark.
[[nodiscard]] Json deleted_change(const library::PurgedBookmark& purged);

// `bookmarks-changed` for bookmarks deleted for good; sent for an empty list too.
[[nodiscard]] Event bookmarks_deleted(std::span<const library::PurgedBookmark> purged);

[[nodiscard]] inline Event library_invalidated() { return Event{events::EventName::library_invalidated, nullptr}; }

} // namespace tessalytack::commands
