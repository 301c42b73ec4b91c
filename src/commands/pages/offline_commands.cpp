/*
 * Turns the offline store's operations into answers for commands, and its failures into command
 * errors. Functions given a connection run inside a library step the caller already holds. Those
 * given the shared state open their own steps through with_library and do the slow work, such as
 * staging images or building the answer text, between or after them. Saving therefore takes two
 * steps: one to find the folder, one to record what was staged.
 */
#include "commands/pages/offline_commands.hpp"

#include "base/files.hpp"
#include "commands/saved_link_events.hpp"
#include "commands/with_library.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "offline/offline_copy.hpp"
#include "offline/offline_folders.hpp"
#include "offline/reader_fetch.hpp"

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

// Changes only the error type, so TRY can hand an offline failure on from functions that fail with
// CommandError. The value is moved out, so the result passed in is spent.
template <class T> std::expected<T, CommandError> via_offline(offline::OfflineResult<T>&& result) {
  if (!result)
    return std::unexpected(error_from_offline(result.error()));
  return std::move(*result);
}

// Makes a missing folder an error, for the commands that cannot go on without one.
// get_offline_copy asks offline_root itself, because there a missing folder only means there is no
// copy.
std::expected<std::filesystem::path, CommandError> root_of(db::Connection& connection) {
  if (auto root = offline::offline_root(connection))
    return *root;
  return std::unexpected(no_folder());
}

} // namespace

CommandError error_from_offline(const offline::OfflineFailure& failure) {
  if (const auto* database = std::get_if<db::DbError>(&failure))
    return error::error_from_sqlite(*database);
  if (const auto* io = std::get_if<IoError>(&failure))
    return error::error_from_io(*io);
  // std::get throws when the variant holds something else, so both get_if checks above have to
  // come first. A new alternative in OfflineFailure needs its own check before this line.
  const auto& problem = std::get<offline::OfflineProblem>(failure);
  switch (problem.kind) {
  case offline::OfflineProblem::Kind::BookmarkGone:
    return error::command_error_new(ErrorCode::not_found, ErrorDetail::bookmark_gone, "The bookmark is gone");
  case offline::OfflineProblem::Kind::NoFolder:
    return no_folder();
  case offline::OfflineProblem::Kind::InstalledAlready:
    return error::command_error_new(ErrorCode::internal, std::nullopt, "the copy was installed already");
  case offline::OfflineProblem::Kind::ArticleTooLarge:
    return error::invalid_request_error("The article is too large to keep");
  case offline::OfflineProblem::Kind::NoHttpClient:
    return error::error_from_http_client(problem.text);
  // Leaves the switch for the return below, which passes on the problem's own text.
  case offline::OfflineProblem::Kind::Unwritable:
    break;
  }
  return error::command_error_new(ErrorCode::internal, std::nullopt, problem.text);
}

void fetch_reader_page(Done<records::ReaderPageOutcome> done, const App& app, std::string url) {
  // The program registers its own; without them, the reader's.
  const auto settings = app.states().find<offline::ReaderSettings>();
  // The callback owns `done` from here on, and the outcome goes to it as a plain value with no
  // error branch.
  offline::read_reader_page(
      app.runtime(), std::move(url), settings ? settings->limits : net::reader_offline_limits,
      [done = std::move(done)](records::ReaderPageOutcome outcome) mutable { done(std::move(outcome)); });
}

std::expected<records::OfflineCopy, CommandError> save_offline_copy(const App& app,
                                                                    std::shared_ptr<library_db::DbState> state,
                                                                    std::int64_t bookmark_id,
                                                                    records::OfflineArticle article) {
  // The root is copied out of the step, so the connection is no longer needed while the images are
  // staged. A failure here returns before anything has been staged.
  const std::filesystem::path root = TRY(with_library(state, [&](db::Connection& connection) {
    return via_offline(offline::offline_root_for_bookmark(connection, bookmark_id));
  }));
  // Checked before staging, so an oversized article costs no image fetches. An article of exactly
  // the cap passes; one more is refused.
  if (article.html.size() > offline::offline_article_cap)
    return std::unexpected(error_from_offline(offline::OfflineProblem{offline::OfflineProblem::Kind::ArticleTooLarge}));
  // `staged` is a local that must live until save_offline_record has used it in the second step.
  // The library is free for other steps meanwhile, so that step gets the bookmark id again and can
  // fail by itself.
  offline::StagedCopy staged = TRY(via_offline(offline::stage_offline_copy(app.runtime(), root, bookmark_id, article)));
  auto [copy, bookmark] = TRY(with_library(state, [&](db::Connection& connection) {
    return via_offline(offline::save_offline_record(connection, root, bookmark_id, article, staged));
  }));
  // The record step may give back no bookmark; the copy is then still answered, but no change is
  // sent.
  if (bookmark)
    emit_bookmark_changed(app, records::ChangeKind::updated, *bookmark);
  return copy;
}

std::expected<AnswerText, CommandError> get_offline_copy(std::shared_ptr<library_db::DbState> state,
                                                         std::int64_t bookmark_id) {
  // Two layers of absence meet here: a database error fails the command, while a missing folder or
  // copy gives an empty optional and becomes a null answer.
  const std::optional<offline::LoadedOfflineCopy> loaded = TRY(with_library(
      state, [&](db::Connection& connection) -> std::expected<std::optional<offline::LoadedOfflineCopy>, db::DbError> {
        const auto root = offline::offline_root(connection);
        if (!root)
          return std::nullopt;
        return offline::load_offline_copy(connection, *root, bookmark_id);
      }));
  // The images are inlined with the library let go.
  std::optional<std::string> text = loaded ? offline::offline_copy_answer(*loaded) : std::nullopt;
  // AnswerText holds finished JSON, so having no copy is written as the four letters null. An
  // empty string would not be valid JSON. This covers both nothing loaded and a loaded copy that
  // gave no answer text.
  return AnswerText{text ? std::move(*text) : std::string("null")};
}

BodyResult offline_stats(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(offline::offline_totals(connection)))));
}

BodyResult remove_offline_copy(db::Connection& connection, std::int64_t bookmark_id) {
  const std::filesystem::path root = TRY(root_of(connection));
  (void)TRY(via_sqlite(offline::delete_offline_copy(connection, root, bookmark_id)));
  // Read after the delete, so the event carries the bookmark as it stands now.
  auto bookmark = library::bookmark_by_id(connection, bookmark_id);
  if (!bookmark) {
    // A missing bookmark is no failure: the copy's removal has been carried out, and there is
    // nothing left to announce.
    if (bookmark.error().kind == db::DbErrorKind::NoRows)
      return answer(nullptr);
    return std::unexpected(error::error_from_sqlite(bookmark.error()));
  }
  // The span views the one bookmark inside the local `bookmark`, so it is valid only during this
  // call.
  return answer(nullptr, bookmark_change_events(std::span(&*bookmark, 1)));
}

BodyResult remove_all_offline_copies(db::Connection& connection) {
  const std::filesystem::path root = TRY(root_of(connection));
  // The count is the answer itself. The invalidation goes with it even when the count is 0.
  const std::int64_t deleted = TRY(via_sqlite(offline::delete_all_offline_copies(connection, root)));
  return answer(deleted, {library_invalidated()});
}

std::expected<void, CommandError> reveal_offline_folder(std::shared_ptr<library_db::DbState> state,
                                                        std::shared_ptr<ShellPort> app) {
  const std::filesystem::path root =
      TRY(with_library(state, [&](db::Connection& connection) { return root_of(connection); }));
  // An error_code is true when it holds an error. The folder is made first, since a library
  // without copies may not have it yet.
  if (const std::error_code failed = files::create_private_folders(root))
    return std::unexpected(error::error_from_io(IoError{failed, root}));
  if (auto opened = app->open(root.string()); !opened)
    return std::unexpected(error::error_from_opener(opened.error()));
  return {};
}

} // namespace tessalytack::commands
