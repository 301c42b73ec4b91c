/*
 * Fetches page previews in steps on the blocking pool, so callers return at once. Each step owns
 * its state, fetch function and inputs, but holds the event sink by plain pointer, so the sink
 * must outlive the step. Stored previews are announced through an Emitter on that sink.
 */
#include "commands/preview_task.hpp"

#include "commands/events.hpp"
#include "commands/runtime.hpp"
#include "library/bookmark_writes.hpp"

namespace tessalytack::commands {

void start_preview_task(const App& app, std::shared_ptr<db::DbState> state,
                        std::vector<library::StarterPreviewTarget> targets) {
  if (targets.empty())
    return;
  // The fetches wait on the network, so no lock is held for them; the lock is taken only for each
  // single store.
  run_blocking(
      [state = std::move(state), fetch = app.preview_fetch(), sink = &app.sink(), targets = std::move(targets)] {
        library::fetch_starter_previews(*state, targets, fetch, [sink](const records::ChangeEvent& change) {
          Emitter(*sink).bookmark_changed(change);
        });
      });
}

void start_added_link_preview(const App& app, std::shared_ptr<db::DbState> state, std::int64_t id, std::string url,
                              std::int64_t revision) {
  run_blocking(
      [state = std::move(state), fetch = app.preview_fetch(), sink = &app.sink(), id, url = std::move(url), revision] {
        const library::PagePreview preview = fetch(url);
        // One field is enough to go on: a page with only a favicon is still stored.
        if (!preview.title && !preview.description && !preview.image_url && !preview.favicon_url && !preview.site_name)
          return;
        std::optional<records::Bookmark> bookmark;
        if (auto connection = state->conn()) {
          if (auto stored = library::store_capture_preview(**connection, id, url, revision, preview))
            bookmark = std::move(*stored);
        } // the lock goes before anyone is told
        // Empty when the connection could not be had, the store failed, or it wrote nothing; all
        // three end silently.
        if (!bookmark)
          return;
        // Braced initialisers run in order, so id and revision are read before the last one moves
        // the bookmark away.
        Emitter(*sink).bookmark_changed({.kind = records::ChangeKind::updated,
                                         .id = bookmark->id,
                                         .revision = bookmark->revision,
                                         .bookmark = std::move(*bookmark)});
      });
}

} // namespace tessalytack::commands
