/*
 * Turns library reads and writes into command answers: a body runs one library call, maps its
 * error to the error record and returns the JSON together with the events to send. Bodies given a
 * connection send nothing themselves. Adding a link has two forms that share the same request,
 * save and answer helpers: add_bookmark returns its events to the caller, while
 * add_bookmark_with_preview takes the library itself and announces after that step has ended.
 */
#include "commands/library/bookmark_commands.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "capture/capture_save.hpp"
#include "commands/saved_link_events.hpp"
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
  // The front is read only after the empty check above. The journal's command travels beside the
  // bookmark in the answer, while the event carries the bookmark alone.
  library::BookmarkChange change{std::move(journaled.bookmarks.front()), journaled.command};
  // Trashing and restoring both come through here, so both are announced as updated.
  Event event = bookmark_changed(records::ChangeKind::updated, change.bookmark);
  return answer(records::to_json(change), {std::move(event)});
}

} // namespace

BodyResult get_bookmarks(db::Connection& connection, const records::BookmarkQuery& query) {
  // Written straight to text: a page's value would be built, written and freed for each call.
  Answer page;
  page.text = records::to_json_text(TRY(via_sqlite(library::bookmark_page(connection, query))));
  // The copy that one- and two-letter words are looked for in takes a while on a large library.
  // The open begins reading it; where it did not (a library opened otherwise), the first page
  // does, so that the first short word typed waits for little of it or none.
  if (!library::short_words_kept(connection))
    page.afterwards = [](db::Connection& library) {
      // This runs after the body has returned, so it captures nothing and works on the connection
      // it is handed. A failure is only logged, because the page has already been answered without
      // the copy.
      if (auto begun = library::read_short_words_ahead(library, library::blocking_pool_here()); !begun)
        diag("The copy for short search words was not read ahead: {}", begun.error().message);
    };
  return page;
}

BodyResult get_bookmark_ids(db::Connection& connection, const records::BookmarkQuery& query) {
  return answer(records::to_json(TRY(via_sqlite(library::bookmark_page_ids(connection, query)))));
}

BodyResult all_favorite(db::Connection& connection, std::span<const std::int64_t> ids) {
  return answer(TRY(via_sqlite(library::all_favorite_check(connection, ids))));
}

namespace {

// Copies every view into owned strings, so the request does not depend on the caller's buffers. An
// absent value stays absent and an empty text stays a given, empty value; the two are not merged
// here.
capture::CaptureRequest typed_link(std::string_view url, std::optional<std::string_view> title,
                                   std::optional<std::int64_t> collection_id, std::span<const std::string> tags,
                                   std::optional<std::string_view> description,
                                   std::optional<std::string_view> image_url) {
  const auto text = [](std::optional<std::string_view> value) {
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  return capture::CaptureRequest{.url = std::string(url),
                                 .title = text(title),
                                 .collection_id = collection_id,
                                 .tags = std::vector<std::string>(tags.begin(), tags.end()),
                                 .description = text(description),
                                 .image_url = text(image_url)};
}

// {bookmark, existing, restored}; a receipt of a bookmark deleted since has none to answer.
std::expected<Json, error::CommandError> added_answer(const capture::CaptureOutcome& outcome) {
  if (!outcome.bookmark)
    return std::unexpected(error::command_error_new(error::ErrorCode::not_found, error::ErrorDetail::bookmark_gone,
                                                    "The bookmark no longer exists"));
  // The values follow the field order of AddBookmarkResult: restored, then existing. Both are
  // bools, so swapping them would still compile. An outcome of kOutcomeExisting with restored
  // false gives {bookmark, false, true}.
  const AddBookmarkResult result{*outcome.bookmark, outcome.restored, outcome.outcome == capture::kOutcomeExisting};
  return records::to_json(result);
}

// Both ways of adding a link save through here, so they share the source and the mapping of
// capture errors, which are a type of their own and do not go through via_sqlite.
std::expected<capture::CaptureOutcome, error::CommandError> save_typed_link(db::Connection& connection,
                                                                            const capture::CaptureRequest& request) {
  auto saved = capture::save_captured_link(connection, request, library::BookmarkSource::app);
  if (!saved)
    return std::unexpected(capture::command_error_from_capture(saved.error()));
  return std::move(*saved);
}

} // namespace

BodyResult add_bookmark(db::Connection& connection, std::string_view url, std::optional<std::string_view> title,
                        std::optional<std::int64_t> collection_id, std::span<const std::string> tags,
                        std::optional<std::string_view> description, std::optional<std::string_view> image_url) {
  const capture::CaptureOutcome outcome =
      TRY(save_typed_link(connection, typed_link(url, title, collection_id, tags, description, image_url)));
  std::vector<Event> events;
  // No change means nothing to announce, and the answer goes out with an empty event list.
  if (const auto change = saved_link_change(outcome))
    events.push_back(bookmark_changed(change->kind, *change->bookmark));
  // If the outcome has no bookmark, the TRY returns the error and the collected events are dropped
  // with it.
  return answer(TRY(added_answer(outcome)), std::move(events));
}

std::expected<Json, error::CommandError>
add_bookmark_with_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::string url,
                          std::optional<std::string> title, std::optional<std::int64_t> collection_id,
                          std::vector<std::string> tags, std::optional<std::string> description,
                          std::optional<std::string> image_url) {
  // The parameter is a reference on purpose: taken by value, the returned view would point into a
  // copy that dies with the call. The views are needed only until typed_link has copied them.
  const auto view = [](const std::optional<std::string>& value) {
    return value ? std::optional<std::string_view>(*value) : std::nullopt;
  };
  const capture::CaptureRequest request =
      typed_link(url, view(title), collection_id, tags, view(description), view(image_url));
  // The connection is held for the save alone; the picture and the announcement below come after
  // this step has ended.
  const capture::CaptureOutcome outcome =
      TRY(with_library(state, [&](db::Connection& connection) { return save_typed_link(connection, request); }));
  // Built before anything is started or announced: an outcome without a bookmark returns its error
  // here, so the code below may dereference outcome.bookmark.
  Json answered = TRY(added_answer(outcome));
  // The picture the dialog found is on the card at once; the page preview fills in the rest.
  if (outcome.created && outcome.bookmark->image_url)
    pictures::refresh_thumbnail(app.runtime(), app.states().find<pictures::PictureBuilds>().get(),
                                app.states().find<pictures::PictureCache>(), outcome.bookmark->image_url, std::nullopt);
  // Called for every outcome that has a bookmark, also one already in the library. It comes last
  // because it gives the state away.
  announce_saved_link(app, std::move(state), outcome, PreviewFill::typed);
  return answered;
}

BodyResult update_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id,
                           const records::BookmarkPatch& patch) {
  // An edit fails with its own error type, so it has its own mapping in place of via_sqlite. Any
  // failure returns before the event is built, so only a successful edit is announced.
  auto change = library::update_bookmark(journal, connection, id, patch);
  if (!change)
    return std::unexpected(error::command_error_from_edit_error(change.error()));
  Event event = bookmark_changed(records::ChangeKind::updated, change->bookmark);
  return answer(records::to_json(*change), {std::move(event)});
}

// Shares its answer with restore_bookmark: the journaled write hands back the bookmark and its
// command, and one_bookmark_change turns an empty result into a not-found error.
BodyResult trash_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id) {
  return one_bookmark_change(library::journaled_trash(journal, connection, id));
}

BodyResult restore_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id) {
  return one_bookmark_change(library::journaled_restore(journal, connection, id));
}

// Takes no journal, unlike the other edits here, so the answer is the bare bookmark with no
// command beside it.
BodyResult set_reading_progress(db::Connection& connection, std::int64_t id, double progress) {
  records::Bookmark bookmark = TRY(via_sqlite(library::set_reading_progress_row(connection, id, progress)));
  Event event = bookmark_changed(records::ChangeKind::updated, bookmark);
  return answer(records::to_json(bookmark), {std::move(event)});
}

} // namespace tessalytack::commands
