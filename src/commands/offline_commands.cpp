/*
 * Fetches reader pages and keeps offline copies of bookmarks, with files under a root folder and
 * records in the library. Saving takes three stages: a library step finds the root, the files are
 * staged without the connection, and a second library step records them. Failures from the web
 * layer pass through error_from_offline, so callers see a CommandError whichever stage failed.
 */
#include "commands/offline_commands.hpp"

#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "web/offline_copy.hpp"
#include "web/offline_folders.hpp"
#include "web/reader_fetch.hpp"

#include <filesystem>
#include <variant>

namespace tessalytack::commands {
namespace {

using error::CommandError;
using error::ErrorCode;
using error::ErrorDetail;

CommandError no_folder() {
  return error::command_error_new(ErrorCode::internal, std::nullopt, "the library has no folder");
}

// Changes only the error type, so that TRY and with_library can be used where a CommandError is
// expected; the value is moved through.
template <class T> std::expected<T, CommandError> via_offline(web::OfflineResult<T>&& result) {
  if (!result)
    return std::unexpected(error_from_offline(result.error()));
  return std::move(*result);
}

// A missing root is an error for the commands that remove or reveal, while get_offline_copy takes
// it as having no copy.
std::expected<std::filesystem::path, CommandError> root_of(db::Connection& connection) {
  if (auto root = web::offline_root(connection))
    return *root;
  return std::unexpected(no_folder());
}

} // namespace

// The last std::get relies on a problem being the one alternative left after the two checks; a new
// alternative in the variant needs its own check before it.
CommandError error_from_offline(const web::OfflineFailure& failure) {
  if (const auto* database = std::get_if<db::DbError>(&failure))
    return error::error_from_sqlite(*database);
  if (const auto* io = std::get_if<IoError>(&failure))
    return error::error_from_io(*io);
  const auto& problem = std::get<web::OfflineProblem>(failure);
  switch (problem.kind) {
  case web::OfflineProblem::Kind::BookmarkGone:
    return error::command_error_new(ErrorCode::not_found, ErrorDetail::bookmark_gone, "The bookmark is gone");
  case web::OfflineProblem::Kind::NoFolder:
    return no_folder();
  case web::OfflineProblem::Kind::InstalledAlready:
    return error::command_error_new(ErrorCode::internal, std::nullopt, "the copy was installed already");
  case web::OfflineProblem::Kind::ArticleTooLarge:
    return error::invalid_request_error("The article is too large to keep");
  case web::OfflineProblem::Kind::NoHttpClient:
    return error::error_from_http_client(problem.text);
  // Leaves the switch for the final return, which passes on the problem's own text. With no
  // default case, a compiler that warns about switches can point out a kind added later.
  case web::OfflineProblem::Kind::Unwritable:
    break;
  }
  return error::command_error_new(ErrorCode::internal, std::nullopt, problem.text);
}

std::expected<records::ReaderPageOutcome, CommandError> fetch_reader_page(const App& app, std::string url) {
  return web::fetch_reader_page(app.runtime(), url, web::program_reader_limits());
}

std::expected<records::OfflineCopy, CommandError> save_offline_copy(const App& app,
                                                                    std::shared_ptr<library_db::DbState> state,
                                                                    std::int64_t bookmark_id,
                                                                    records::OfflineArticle article) {
  // The root gets a short library step of its own, so the connection is not held while files are
  // staged.
  const std::filesystem::path root = TRY(with_library(state, [&](db::Connection& connection) {
    return via_offline(web::offline_root_for_bookmark(connection, bookmark_id));
  }));
  // The size is in bytes and the cap itself is allowed: one byte more is refused, before anything
  // is staged.
  if (article.html.size() > web::offline_article_cap)
    return std::unexpected(error_from_offline(web::OfflineProblem{web::OfflineProblem::Kind::ArticleTooLarge}));
  web::StagedCopy staged = TRY(via_offline(web::stage_offline_copy(app.runtime(), root, bookmark_id, article)));
  // Other commands may have changed the library since the first step, so the bookmark is named
  // again by its id and not by a row read earlier.
  auto [copy, bookmark] = TRY(with_library(state, [&](db::Connection& connection) {
    return via_offline(web::save_offline_record(connection, root, bookmark_id, article, staged));
  }));
  // The event goes out only after the record is saved, and only if the save gave a bookmark back.
  if (bookmark)
    emit_bookmark_changed(app, *bookmark);
  return copy;
}

std::expected<AnswerText, CommandError> get_offline_copy(std::shared_ptr<library_db::DbState> state,
                                                         std::int64_t bookmark_id) {
  // No root and no stored copy both come out empty here, and both are answered as null; only a
  // failed step is an error.
  const std::optional<web::LoadedOfflineCopy> loaded = TRY(with_library(
      state, [&](db::Connection& connection) -> std::expected<std::optional<web::LoadedOfflineCopy>, db::DbError> {
        const auto root = web::offline_root(connection);
        if (!root)
          return std::nullopt;
        return web::load_offline_copy(connection, *root, bookmark_id);
      }));
  // The images are inlined with the library let go.
  std::optional<std::string> text = loaded ? web::offline_copy_answer(*loaded) : std::nullopt;
  // The answer is JSON text already, so a missing copy has to be the word `null` and not an empty
  // string.
  return AnswerText{text ? std::move(*text) : std::string("null")};
}

BodyResult offline_stats(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(web::offline_totals(connection)))));
}

BodyResult remove_offline_copy(db::Connection& connection, std::int64_t bookmark_id) {
  const std::filesystem::path root = TRY(root_of(connection));
  (void)TRY(via_sqlite(web::delete_offline_copy(connection, root, bookmark_id)));
  // Read after the deletion, so the event shows the bookmark as it stands without its copy.
  auto bookmark = library::bookmark_by_id(connection, bookmark_id);
  if (!bookmark) {
    // The bookmark may itself be gone. The removal still succeeded, and with no bookmark to show
    // there is no event.
    if (bookmark.error().kind == db::DbErrorKind::NoRows)
      return answer(nullptr);
    return std::unexpected(error::error_from_sqlite(bookmark.error()));
  }
  return answer(nullptr, bookmark_change_events(std::span(&*bookmark, 1)));
}

BodyResult remove_all_offline_copies(db::Connection& connection) {
  const std::filesystem::path root = TRY(root_of(connection));
  // Answers the number deleted, with one event for the whole library in place of one for each
  // bookmark.
  const std::int64_t deleted = TRY(via_sqlite(web::delete_all_offline_copies(connection, root)));
  return answer(deleted, {library_invalidated()});
}

std::expected<void, CommandError> reveal_offline_folder(std::shared_ptr<library_db::DbState> state,
                                                        std::shared_ptr<ShellPort> app) {
  const std::filesystem::path root =
      TRY(with_library(state, [&](db::Connection& connection) { return root_of(connection); }));
  // The folder is made first if it does not exist, so there is something to open. One that exists
  // already is no error, and a failure is reported with the path.
  std::error_code failed;
  std::filesystem::create_directories(root, failed);
  if (failed)
    return std::unexpected(error::error_from_io(IoError{failed, root}));
  if (auto opened = app->open(root.string()); !opened)
    return std::unexpected(error::error_from_opener(opened.error()));
  return {};
}

} // namespace tessalytack::commands
