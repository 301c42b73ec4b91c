/*
 * Builds the events that tell the page of changed and deleted bookmarks, with payloads either as
 * JSON values or written directly as text. The two forms of bookmark_change_events share the work
 * by size: the span form handles none and one, the vector form two or more. as_values turns the
 * text form back into values, so a caller can look into an answer whichever way it was written.
 */
#include "commands/body_answer.hpp"

#include "records/edits.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {
namespace {

// The bookmark's change of kind "updated", the bookmark moved into it.
records::ChangeEvent updated_change(records::Bookmark&& bookmark) {
  // Both are read before the bookmark is moved away, so they do not depend on the order of the
  // record's fields.
  const std::int64_t id = bookmark.id;
  const std::int64_t revision = bookmark.revision;
  return records::ChangeEvent{records::ChangeKind::updated, id, revision, std::move(bookmark)};
}

} // namespace

Event bookmark_changed(records::ChangeKind kind, const records::Bookmark& bookmark) {
  return Event{events::EventName::bookmark_changed,
               records::to_json(records::ChangeEvent{kind, bookmark.id, bookmark.revision, bookmark})};
}

std::vector<Event> bookmark_change_events(std::span<const records::Bookmark> bookmarks) {
  if (bookmarks.empty())
    return {};
  if (bookmarks.size() == 1)
    return one_event(bookmark_changed(records::ChangeKind::updated, bookmarks.front()));
  // The copy is a temporary, so it selects the overload that moves the bookmarks out. That one
  // hands back only lists shorter than two, so the calls cannot go round in circles.
  return bookmark_change_events(std::vector<records::Bookmark>(bookmarks.begin(), bookmarks.end()));
}

std::vector<Event> bookmark_change_events(std::vector<records::Bookmark>&& bookmarks) {
  if (bookmarks.size() < 2)
    return bookmark_change_events(std::span<const records::Bookmark>(bookmarks));
  Json changes = Json::array();
  // The JSON type has no reserve of its own, so the room is taken on the array it stores.
  changes.get_ref<Json::array_t&>().reserve(bookmarks.size());
  for (records::Bookmark& bookmark : bookmarks)
    changes.push_back(records::to_json(updated_change(std::move(bookmark))));
  bookmarks.clear();
  return one_event(Event{events::EventName::bookmarks_changed, std::move(changes)});
}

std::vector<Event> bookmark_change_texts(std::vector<records::Bookmark>&& bookmarks) {
  if (bookmarks.empty())
    return {};
  std::string text;
  if (bookmarks.size() == 1) {
    records::append_json(text, updated_change(std::move(bookmarks.front())));
    return one_event(Event{events::EventName::bookmark_changed, nullptr, std::move(text)});
  }
  // For 10,000 bookmarks this takes 10,240,000 bytes at once; a longer text still fits, by
  // growing.
  text.reserve(bookmarks.size() * kRoomPerBookmark);
  text += '[';
  for (records::Bookmark& bookmark : bookmarks) {
    // The opening bracket alone makes the size 1, so the first bookmark gets no comma and each
    // later one does.
    if (text.size() > 1)
      text += ',';
    records::append_json(text, updated_change(std::move(bookmark)));
  }
  text += ']';
  bookmarks.clear();
  return one_event(Event{events::EventName::bookmarks_changed, nullptr, std::move(text)});
}

BodyResult as_values(BodyResult&& result) {
  if (!result)
    return std::move(result);
  // The exchange empties the text as it is read, because a text left in place would still mark the
  // answer as written text.
  if (!result->text.empty())
    result->value = Json::parse(std::exchange(result->text, {}));
  for (Event& event : result->events)
    if (!event.text.empty())
      event.payload = Json::parse(std::exchange(event.text, {}));
  return std::move(result);
}

Json deleted_change(const library::PurgedBookmark& purged) {
  return records::to_json(records::ChangeEvent{records::ChangeKind::deleted, purged.id, purged.revision + 1, {}});
}

Event bookmarks_deleted(std::span<const library::PurgedBookmark> purged) {
  Json changes = Json::array();
  for (const library::PurgedBookmark& one : purged)
    changes.push_back(deleted_change(one));
  return Event{events::EventName::bookmarks_changed, std::move(changes)};
}

} // namespace tessalytack::commands
