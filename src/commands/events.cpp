/*
 * Builds the change records of bookmark events, writes event payloads as JSON and makes the script
 * that carries one event into the page. The emitter's named methods end in `emit`, which moves the
 * payload to the sink; events that only signal something carry a null payload. `event_script`
 * works apart from the emitter, on a payload that is already text. `ProgressThinner` shares just
 * the time of the last passed report between threads, under its mutex.
 */
#include "commands/events.hpp"

#include "records/json_form.hpp"
#include "records/json_text.hpp"

#include <array>

namespace tessalytack::commands {
records::ChangeEvent change_created(const records::Bookmark& bookmark) {
  return {records::ChangeKind::created, bookmark.id, bookmark.revision, bookmark};
}

records::ChangeEvent change_updated(const records::Bookmark& bookmark) {
  return {records::ChangeKind::updated, bookmark.id, bookmark.revision, bookmark};
}

// The caller gives the revision the bookmark had last: a deletion at revision 4 goes out as 5, so
// it ranks above the changes sent before it.
records::ChangeEvent change_deleted(std::int64_t id, std::int64_t last_revision) {
  return {records::ChangeKind::deleted, id, last_revision + 1, std::nullopt};
}

namespace {

// Appends JSON text as the inside of a string literal. Text from the writer is UTF-8 with every
// control escaped, so the quote and the backslash are the only bytes to escape, and they are
// dense in JSON; a text with a raw control goes through the whole escape instead.
void append_as_literal(std::string& out, std::string_view json) {
  const std::size_t start = out.size();
  bool plain = true;
  // An escaped byte takes two, so twice the input is enough room: `a"b` reserves 6 bytes and fills
  // 4, and the returned length cuts off the rest.
  out.resize_and_overwrite(start + 2 * json.size(), [&](char* buffer, std::size_t) {
    char* to = buffer + start;
    for (const char c : json) {
      if (static_cast<unsigned char>(c) < 0x20) {
        plain = false;
        // Returning the old length drops what was copied so far, so the full escape below starts
        // from the untouched script.
        return start;
      }
      if (c == '"' || c == '\\')
        *to++ = '\\';
      *to++ = c;
    }
    return static_cast<std::size_t>(to - buffer);
  });
  if (!plain)
    records::append_json_string_content(out, json);
}

} // namespace

std::string event_script(events::EventName event, std::string_view payload) {
  constexpr std::string_view kCall = "typeof __tessalyDeliverEvent === 'function' && __tessalyDeliverEvent(\"";
  std::string message = R"({"tessaly":"event","event":")";
  records::append_json_string_content(message, events::event_name(event));
  message += R"(","payload":)";
  // `message` still lacks its closing brace: the payload is appended as its last value and the
  // brace follows, so the payload must be one complete JSON value.
  std::string script;
  script += kCall;
  append_as_literal(script, message);
  append_as_literal(script, payload);
  script += "}\")";
  return script;
}

void Emitter::emit(events::EventName event, Json payload) const { sink_->emit(event, std::move(payload)); }

void Emitter::bookmark_changed(const records::ChangeEvent& change) const {
  emit(events::EventName::bookmark_changed, records::to_json(change));
}

void Emitter::bookmarks_changed(std::span<const records::ChangeEvent> changes) const {
  Json list = Json::array();
  for (const records::ChangeEvent& change : changes)
    list.push_back(records::to_json(change));
  emit(events::EventName::bookmarks_changed, std::move(list));
}

void Emitter::bookmark_changes(std::span<const records::ChangeEvent> changes) const {
  if (changes.size() == 1)
    bookmark_changed(changes.front());
  else if (!changes.empty())
    bookmarks_changed(changes);
}

void Emitter::library_invalidated() const { emit(events::EventName::library_invalidated, nullptr); }

void Emitter::library_status(const library_state::LibraryStatus& status) const {
  emit(events::EventName::library_status, records::to_json(status));
}

void Emitter::duplicates_changed() const { emit(events::EventName::duplicates_changed, nullptr); }

void Emitter::open_request() const { emit(events::EventName::open_request, nullptr); }

void Emitter::close_to_background() const { emit(events::EventName::close_to_background, nullptr); }

bool ProgressThinner::let_through(Report report) {
  const auto now = clock_();
  const std::lock_guard lock(mutex_);
  // With 100 ms, a report 99 ms after the last is dropped and one at 100 ms passes. A dropped
  // report leaves `last_` alone, so a steady stream still gets through.
  if (report == Report::may_skip && last_ && now - *last_ < interval_)
    return false;
  last_ = now;
  return true;
}

} // namespace tessalytack::commands
