#include "commands/saved_link_events.hpp"

#include "commands/events.hpp"
#include "commands/pages/preview_task.hpp"

namespace tessalytack::commands {

void announce_saved_link(const App& app, std::shared_ptr<library_db::DbState> state,
                         const records::Bookmark& bookmark) {
  app.events().bookmark_changed(change_created(bookmark));
  start_added_link_preview(app, std::move(state), bookmark.id, bookmark.url, bookmark.revision);
}

void emit_bookmark_changed(const App& app, const records::Bookmark& bookmark) {
  app.events().bookmark_changed(change_updated(bookmark));
}

} // namespace tessalytack::commands
