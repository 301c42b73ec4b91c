#include "commands/pages/preview_commands.hpp"

#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "pictures/picture_fetch.hpp"

#include <future>

namespace tessalytack::commands {

std::expected<records::Bookmark, error::CommandError>
refresh_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id) {
  // A bookmark in the trash is found too; its preview is then left as it is.
  const std::string url =
      TRY(with_library(state, [&](db::Connection& connection) { return library::bookmark_by_id(connection, id); })).url;
  std::promise<records::PagePreview> fetched;
  auto preview = fetched.get_future();
  app.preview_fetch()(url, [&fetched](records::PagePreview p) { fetched.set_value(std::move(p)); });
  const records::PagePreview page = preview.get();
  records::Bookmark bookmark = TRY(with_library(
      state, [&](db::Connection& connection) { return library::store_preview(connection, id, url, page); }));
  emit_bookmark_changed(app, bookmark);
  pictures::refresh_thumbnail(app.runtime(), app.states().find<pictures::PictureBuilds>().get(),
                              app.states().find<pictures::PictureCache>(), bookmark.image_url, bookmark.favicon_url);
  return bookmark;
}

} // namespace tessalytack::commands
