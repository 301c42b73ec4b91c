/*
 * Passes the page's refresh requests to a shared Refresher, which holds the run. Start, progress
 * and stop must therefore be given the same Refresher to concern the same run. The counts alone
 * come straight from a connection.
 */
#include "commands/pages/preview_refresh_commands.hpp"

#include "base/try.hpp"

namespace tessalytack::commands {

std::expected<web::PreviewRefreshProgress, error::CommandError>
start_preview_refresh(const App& app, std::shared_ptr<library_db::DbState> state,
                      std::shared_ptr<web::Refresher> refresher, std::optional<std::vector<std::int64_t>> ids,
                      std::optional<web::Scope> scope) {
  std::optional<web::RefreshSelection> selection;
  // Ids that are present but empty still count as a choice: an empty list with a scope selects no
  // bookmarks and ignores the scope.
  if (ids)
    selection.emplace(std::move(*ids));
  else if (scope)
    selection.emplace(*scope);
  else
    return std::unexpected(
        error::command_error_new(error::ErrorCode::invalid_request, std::nullopt, "Choose the bookmarks to refresh"));
  auto started = refresher->start(std::move(state), app.sink(), *selection, false);
  // Whatever stopped the start is reported as a database error with the refresher's own text.
  if (!started)
    return std::unexpected(
        error::command_error_new(error::ErrorCode::database_error, std::nullopt, std::move(started.error())));
  return std::move(*started);
}

BodyResult get_preview_counts(db::Connection& connection) {
  return answer(records::to_json(TRY(via_sqlite(web::preview_counts(connection)))));
}

std::expected<web::PreviewRefreshProgress, error::CommandError>
get_preview_refresh(std::shared_ptr<web::Refresher> refresher) {
  return refresher->progress();
}

std::expected<void, error::CommandError> stop_preview_refresh(std::shared_ptr<web::Refresher> refresher) {
  refresher->stop();
  return {};
}

} // namespace tessalytack::commands
