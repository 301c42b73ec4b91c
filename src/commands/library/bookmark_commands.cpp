#include "commands/library/bookmark_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "commands/pages/preview_task.hpp"
#include "commands/with_library.hpp"
#include "error/edit_command_error.hpp"
#include "library/bookmarks/counts.hpp"
#include "library/bookmarks/reading.hpp"
#include "library/search/bookmark_page.hpp"
#include "library/search/short_words.hpp"
#include "library/undo/journaled.hpp"
#include "pictures/picture_fetch.hpp"
#include "records/json_form.hpp"

namespace tessalytack::commands {
namespace {

// The answer and event of a journaled write of one bookmark.
BodyResult one_bookmark_change(std::expected<library::Journaled, db::DbError> written) {
  library::Journaled journaled = TRY(via_sqlite(std::move(written)));
  // The writes read the bookmark back, so an empty answer means it went away in between.
  if (journaled.bookmarks.empty())
    return std::unexpected(error::command_error_new(error::ErrorCode::not_found, error::ErrorDetail::bookmark_gone,
                                                    "The bookmark no longer exists"));
  library::BookmarkChange change{std::move(journaled.bookmarks.front()), journaled.command};
  Event event = bookmark_changed(records::ChangeKind::updated, change.bookmark);
  return answer(records::to_json(change), {std::move(event)});
}

} // namespace

BodyResult get_bookmarks(db::Connection& connection, const records::BookmarkQuery& query) {
  Answer page = answer(records::to_json(TRY(via_sqlite(library::bookmark_page(connection, query)))));
  // The copy that one- and two-letter words are looked for in takes a while on a large library:
  // made once the first page has gone out, the first short word typed does not wait for it.
  if (!library::short_words_kept(connection))
    page.afterwards = [](db::Connection& library) {
      if (auto prepared = library::prepare_short_words(library); !prepared)
        diag("The copy for short search words was not made ahead: {}", prepared.error().message);
    };
  return page;
}

BodyResult get_bookmark_ids(db::Connection& connection, const records::BookmarkQuery& query) {
  return answer(records::to_json(TRY(via_sqlite(library::bookmark_page_ids(connection, query)))));
}

BodyResult all_favorite(db::Connection& connection, std::span<const std::int64_t> ids) {
  return answer(TRY(via_sqlite(library::all_favorite_check(connection, ids))));
}

BodyResult add_bookmark(db::Connection& connection, std::string_view url, std::optional<std::string_view> title,
                        std::optional<std::int64_t> collection_id, std::span<const std::string> tags,
                        std::optional<std::string_view> description, std::optional<std::string_view> image_url) {
  const auto text = [](std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  const library::AddLink link{.url = std::string(url),
                              .title = text(title),
                              .collection_id = collection_id,
                              .tags = {tags.begin(), tags.end()},
                              .description = text(description),
                              .image_url = text(image_url)};
  auto added = library::add_link(connection, link);
  if (!added)
    return std::unexpected(error::command_error_from_add_link_error(added.error()));
  std::vector<Event> events;
  if (added->created || added->restored)
    events.push_back(bookmark_changed(records::ChangeKind::created, added->bookmark));
  library::AddBookmarkResult result{std::move(added->bookmark), added->restored, added->existing};
  return answer(records::to_json(result), std::move(events));
}

std::expected<Json, error::CommandError>
add_bookmark_with_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::string url,
                          std::optional<std::string> title, std::optional<std::int64_t> collection_id,
                          std::vector<std::string> tags, std::optional<std::string> description,
                          std::optional<std::string> image_url) {
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  Answer added = TRY(with_library(state, [&](db::Connection& connection) {
    return add_bookmark(connection, url, view(title), collection_id, tags, view(description), view(image_url));
  }));
  for (Event& event : added.events)
    app.sink().emit(event.name, std::move(event.payload));
  // A restored link comes back with the data it had, and a known one is left as it is: only a
  // link new to the library has its page looked up.
  if (!added.value.at("restored").get<bool>() && !added.value.at("existing").get<bool>()) {
    const Json& bookmark = added.value.at("bookmark");
    const Json& picture = bookmark.at("image_url");
    if (picture.is_string())
      pictures::refresh_thumbnail(app.runtime(), app.states().find<pictures::PictureBuilds>().get(),
                                  app.states().find<pictures::PictureCache>(), picture.get<std::string>(),
                                  std::nullopt);
    start_typed_link_preview(app, std::move(state), bookmark.at("id").get<std::int64_t>(),
                             bookmark.at("url").get<std::string>());
  }
  return std::move(added.value);
}

BodyResult update_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id,
                           const records::BookmarkPatch& patch) {
  auto change = library::update_bookmark(journal, connection, id, patch);
  if (!change)
    return std::unexpected(error::command_error_from_edit_error(change.error()));
  Event event = bookmark_changed(records::ChangeKind::updated, change->bookmark);
  return answer(records::to_json(*change), {std::move(event)});
}

BodyResult trash_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id) {
  return one_bookmark_change(library::journaled_trash(journal, connection, id));
}

BodyResult restore_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id) {
  return one_bookmark_change(library::journaled_restore(journal, connection, id));
}

BodyResult set_reading_progress(db::Connection& connection, std::int64_t id, double progress) {
  records::Bookmark bookmark = TRY(via_sqlite(library::set_reading_progress_row(connection, id, progress)));
  Event event = bookmark_changed(records::ChangeKind::updated, bookmark);
  return answer(records::to_json(bookmark), {std::move(event)});
}

} // namespace tessalytack::commands
