/*
 * Drives one shared Checker and reports on its work. Starting hands it the library state and the
 * event sink, so it can go on after the command has answered.
 */
#include "commands/pages/link_check_commands.hpp"

#include "base/try.hpp"
#include "commands/with_library.hpp"

namespace tessalytack::commands {

std::expected<void, error::CommandError> start_link_check(const App& app, std::shared_ptr<library_db::DbState> state,
                                                          std::shared_ptr<web::Checker> checker,
                                                          std::optional<std::vector<std::int64_t>> ids, bool resume) {
  // `state` and `ids` are moved into the checker and must not be used after this line.
  auto started = checker->start(std::move(state), app.sink(), std::move(ids), resume);
  if (!started)
    return std::unexpected(
        error::command_error_new(error::ErrorCode::database_error, std::nullopt, std::move(started.error())));
  return {};
}

std::expected<web::LinkCheckReport, error::CommandError> get_link_check(std::shared_ptr<library_db::DbState> state,
                                                                        std::shared_ptr<web::Checker> checker) {
  web::LinkCheckReport summary =
      TRY(with_library(state, [](db::Connection& connection) { return web::link_check_summary(connection); }));
  // The stored summary is read first; the checker's live progress is added once the library step
  // is over.
  return web::with_live_progress(std::move(summary), *checker);
}

std::expected<void, error::CommandError> stop_link_check(std::shared_ptr<web::Checker> checker) {
  checker->stop();
  return {};
}

} // namespace tessalytack::commands
