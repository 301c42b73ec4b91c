#include "commands/pages/preview_task.hpp"

#include "commands/events.hpp"
#include "feeds/feed_discovery.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "pictures/picture_fetch.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>

namespace tessalytack::commands {
namespace {

bool gives_nothing(const records::PagePreview& preview) {
  return !preview.title && !preview.description && !preview.image_url && !preview.favicon_url && !preview.site_name;
}

// The starter links' previews, one link after another: each fetch starts once the one before it
// was stored. Kept alive by the fetch or the step that runs.
struct StarterPreviews : std::enable_shared_from_this<StarterPreviews> {
  std::shared_ptr<library_db::DbState> state;
  PreviewFetch fetch;
  events::EventSink* sink = nullptr;
  io::Token deliveries;
  std::vector<library::StarterPreviewTarget> targets;
  std::size_t next = 0;

  void fetch_next() {
    if (next == targets.size() || deliveries.cancelled())
      return;
    fetch(targets[next].url, [self = shared_from_this()](records::PagePreview preview) mutable {
      const io::Serial steps = self->state->steps();
      steps.run([self = std::move(self), preview = std::move(preview)] {
        const auto change = library::store_starter_preview(*self->state, self->targets[self->next], preview);
        if (change)
          (void)self->deliveries.deliver([&] { Emitter(*self->sink).bookmark_changed(*change); });
        ++self->next;
        self->fetch_next();
      });
    });
  }
};

} // namespace

void start_preview_task(const App& app, std::shared_ptr<library_db::DbState> state,
                        std::vector<library::StarterPreviewTarget> targets) {
  if (targets.empty())
    return;
  // The fetches wait on the network, so no lock is held for them; the lock is taken only for each
  // single store.
  auto previews = std::make_shared<StarterPreviews>();
  previews->state = std::move(state);
  previews->fetch = app.preview_fetch();
  previews->sink = &app.sink();
  previews->deliveries = app.deliveries();
  previews->targets = std::move(targets);
  previews->fetch_next();
}

namespace {

// Stores a fetched preview into the bookmark as a library step, with the connection lock held;
// answers the bookmark when it was written.
using PreviewStore = std::move_only_function<std::expected<std::optional<records::Bookmark>, db::DbError>(
    db::Connection&, const records::PagePreview&)>;

// What to do with the fetched preview: store it as a library step, with the connection lock
// held for that step only, then start the thumbnails and tell the page.
std::move_only_function<void(records::PagePreview)>
store_fetched(const App& app, std::shared_ptr<library_db::DbState> state, PreviewStore store) {
  return [state = std::move(state), sink = &app.sink(), deliveries = app.deliveries(), store = std::move(store),
          runtime = &app.runtime(), states = &app.states()](records::PagePreview preview) mutable {
    if (gives_nothing(preview))
      return;
    const io::Serial steps = state->steps();
    steps.run([state = std::move(state), sink, deliveries = std::move(deliveries), store = std::move(store),
               preview = std::move(preview), runtime, states]() mutable {
      if (deliveries.cancelled())
        return;
      std::optional<records::Bookmark> bookmark;
      // A lock an earlier holder broke, or a failed store, ends the task without a word.
      if (auto connection = state->conn()) {
        if (auto stored = store(**connection, preview))
          bookmark = std::move(*stored);
      } // the lock goes before anyone is told
      if (!bookmark)
        return;
      pictures::refresh_thumbnail(*runtime, states->find<pictures::PictureBuilds>().get(),
                                  states->find<pictures::PictureCache>(), bookmark->image_url, bookmark->favicon_url);
      (void)deliveries.deliver([&] {
        Emitter(*sink).bookmark_changed({.kind = records::ChangeKind::updated,
                                         .id = bookmark->id,
                                         .revision = bookmark->revision,
                                         .bookmark = std::move(*bookmark)});
      });
    });
  };
}

// The page's metadata that a look at the link (feed discovery) found in the last ten minutes,
// when the link is a page and not a feed.
std::optional<records::PagePreview> recently_seen_page(const App& app, std::string_view url) {
  const auto cache = app.states().find<feeds::LinkPreviewCache>();
  if (!cache)
    return std::nullopt;
  auto seen = cache->cached(url, app.runtime().clock().steady_now());
  if (!seen || seen->is_feed || gives_nothing(seen->metadata))
    return std::nullopt;
  return std::move(seen->metadata);
}

} // namespace

void start_capture_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id, std::string url,
                           std::int64_t revision) {
  auto store = store_fetched(app, std::move(state),
                             [id, url, revision](db::Connection& connection, const records::PagePreview& preview) {
                               return library::store_capture_preview(connection, id, url, revision, preview);
                             });
  if (auto seen = recently_seen_page(app, url))
    store(std::move(*seen));
  else
    app.preview_fetch()(std::move(url), std::move(store));
}

void start_typed_link_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id,
                              std::string url) {
  app.preview_fetch()(url, store_fetched(app, std::move(state),
                                         [id, url](db::Connection& connection, const records::PagePreview& preview) {
                                           return library::store_added_link_preview(connection, id, url, preview);
                                         }));
}

} // namespace tessalytack::commands
