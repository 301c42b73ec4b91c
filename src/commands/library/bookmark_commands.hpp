// The bodies of the commands that read bookmarks and change one bookmark at a time: the pages of a
// view, adding a link, editing, trashing and restoring one, its reading progress. Blocking pool
// only, with the connection lock held (and the journal lock after it where a body takes the
// journal).
#pragma once

#include "commands/app.hpp"
#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "library_db/db_state.hpp"
#include "records/edits.hpp"
#include "records/json_form.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::commands {

// The answer of add_bookmark.
struct AddBookmarkResult {
  records::Bookmark bookmark;
  bool restored = false;
  bool existing = false;
};

constexpr auto json_form(std::type_identity<AddBookmarkResult>) {
  using records::field;
  return records::record<AddBookmarkResult>("AddBookmarkResult", field("bookmark", &AddBookmarkResult::bookmark),
                                            field("restored", &AddBookmarkResult::restored),
                                            field("existing", &AddBookmarkResult::existing));
}

// The page comes as JSON text (Answer::text).
[[nodiscard]] BodyResult get_bookmarks(db::Connection& connection, const records::BookmarkQuery& query);
[[nodiscard]] BodyResult get_bookmark_ids(db::Connection& connection, const records::BookmarkQuery& query);
[[nodiscard]] BodyResult all_favorite(db::Connection& connection, std::span<const std::int64_t> ids);

// Saves through the capture save (source "app", no request id). A new or restored link is
// announced as created; a link already in the library is not announced.
[[nodiscard]] BodyResult add_bookmark(db::Connection& connection, std::string_view url,
                                      std::optional<std::string_view> title, std::optional<std::int64_t> collection_id,
                                      std::span<const std::string> tags,
                                      std::optional<std::string_view> description = std::nullopt,
                                      std::optional<std::string_view> image_url = std::nullopt);

// The command: the body above, its events sent once the lock is let go, then, for a link new to the
// library, the thumbnail of the picture the page gave and its page preview fetched apart from the
// answer, which fills in only what the page did not give.
[[nodiscard]] std::expected<Json, error::CommandError>
add_bookmark_with_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::string url,
                          std::optional<std::string> title, std::optional<std::int64_t> collection_id,
                          std::vector<std::string> tags, std::optional<std::string> description,
                          std::optional<std::string> image_url);

[[nodiscard]] BodyResult update_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id,
                                         const records::BookmarkPatch& patch);
[[nodiscard]] BodyResult trash_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id);
[[nodiscard]] BodyResult restore_bookmark(library::UndoJournal& journal, db::Connection& connection, std::int64_t id);

// The bookmark is announced on every success, also when nothing was written.
[[nodiscard]] BodyResult set_reading_progress(db::Connection& connection, std::int64_t id, double progress);

} // namespace tessalytack::commands
