#include "commands/pages/preview_commands.hpp"

#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "pictures/picture_fetch.hpp"

#include <string>
#include <utility>

namespace tessalytack::commands {
namespace {

using Found = std::expected<records::Bookmark, error::CommandError>;

// The page's preview merged in; told and answered once the lock is let go. Each hop goes through
// the handle's deliveries, so nothing touches the handle once it is gone and the call is dropped.
void store_and_answer(Done<records::Bookmark> done, const App& app, io::Token deliveries,
                      std::shared_ptr<library_db::DbState> state, std::int64_t id, std::string url,
                      records::PagePreview page) {
  with_library_then(
      std::move(state),
      [id, url = std::move(url), page = std::move(page)](db::Connection& connection) {
        return library::store_preview(connection, id, url, page);
      },
      [done = std::move(done), &app, deliveries = std::move(deliveries)](Found stored) mutable {
        (void)deliveries.deliver([&] {
          done.settle([&]() -> Found {
            if (!stored)
              return stored;
            emit_bookmark_changed(app, records::ChangeKind::updated, *stored);
            pictures::refresh_thumbnail(app.runtime(), app.states().find<pictures::PictureBuilds>().get(),
                                        app.states().find<pictures::PictureCache>(), stored->image_url,
                                        stored->favicon_url);
            return stored;
          });
        });
      });
}

} // namespace

void refresh_preview(Done<records::Bookmark> done, const App& app, std::shared_ptr<library_db::DbState> state,
                     std::int64_t id) {
  // A bookmark in the trash is found too; its preview is then left as it is.
  with_library_then(
      state, [id](db::Connection& connection) { return library::bookmark_by_id(connection, id); },
      [done = std::move(done), &app, state, id, deliveries = app.deliveries()](Found found) mutable {
        (void)deliveries.deliver([&] {
          if (!found)
            return done(std::unexpected(std::move(found.error())));
          try {
            std::string url = found->url;
            app.preview_fetch()(url, [done = std::move(done), &app, deliveries, state = std::move(state), id,
                                      url](records::PagePreview page) mutable {
              store_and_answer(std::move(done), app, std::move(deliveries), std::move(state), id, std::move(url),
                               std::move(page));
            });
          } catch (...) {
            // Once the fetch holds the answer, it answers; until then this does.
            done(std::unexpected(detail::error_from_exception(std::current_exception())));
          }
        });
      });
}

} // namespace tessalytack::commands
