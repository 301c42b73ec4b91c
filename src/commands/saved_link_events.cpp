/*
 * Builds the change events for saved, edited and deleted bookmarks and sends them through the
 * app's events. For a saved link, the change is announced first and the preview task started
 * after, so the page hears of the bookmark before its preview can arrive.
 */
#include "commands/saved_link_events.hpp"

#include "commands/events.hpp"
#include "commands/pages/preview_task.hpp"

#include <vector>

namespace tessalytack::commands {

std::optional<records::ChangeEvent> saved_link_change(const capture::CaptureOutcome& outcome) {
  if (!outcome.bookmark)
    return std::nullopt;
  // Tested before the reading list, so a new link that also went on that list gives one "created"
  // and no "updated".
  if (outcome.restored || outcome.created)
    return change_created(*outcome.bookmark);
  if (outcome.reading_changed)
    return change_updated(*outcome.bookmark);
  return std::nullopt;
}

void announce_saved_link(const App& app, std::shared_ptr<library_db::DbState> state,
                         const capture::CaptureOutcome& outcome, PreviewFill fill) {
  if (const auto change = saved_link_change(outcome))
    app.events().bookmark_changed(*change);
  // Being restored rules out a fetch even if `created` is set too.
  if (!outcome.bookmark || outcome.restored || !outcome.created)
    return;
  const records::Bookmark& bookmark = *outcome.bookmark;
  // Only the capture path passes the revision on. Exactly one branch runs, so `state` is moved
  // once.
  if (fill == PreviewFill::typed)
    start_typed_link_preview(app, std::move(state), bookmark.id, bookmark.url);
  else
    start_capture_preview(app, std::move(state), bookmark.id, bookmark.url, bookmark.revision);
}

void emit_bookmark_changed(const App& app, records::ChangeKind kind, const records::Bookmark& bookmark) {
  app.events().bookmark_changed({kind, bookmark.id, bookmark.revision, bookmark});
}

void emit_bookmark_changes(const App& app, std::span<const records::Bookmark> bookmarks) {
  std::vector<records::ChangeEvent> changes;
  changes.reserve(bookmarks.size());
  for (const records::Bookmark& bookmark : bookmarks)
    changes.push_back(change_updated(bookmark));
  app.events().bookmark_changes(changes);
}

void emit_bookmarks_changed(const App& app, std::span<const std::pair<std::int64_t, std::int64_t>> deleted) {
  std::vector<records::ChangeEvent> changes;
  changes.reserve(deleted.size());
  for (const auto& [id, revision] : deleted)
    changes.push_back(change_deleted(id, revision));
  app.events().bookmarks_changed(changes);
}

} // namespace tessalytack::commands
