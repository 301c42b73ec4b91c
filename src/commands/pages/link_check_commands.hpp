// The link check as the page drives it: start one over chosen bookmarks or the whole library (or
// resume the last), read the report with the live progress of a run, and stop it.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "web/link_check_run.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace tessalytack::commands {

// Answers at once; a run already active makes it a no-op.
[[nodiscard]] std::expected<void, error::CommandError>
start_link_check(const App& app, std::shared_ptr<library_db::DbState> state, std::shared_ptr<web::Checker> checker,
                 std::optional<std::vector<std::int64_t>> ids, bool resume);

[[nodiscard]] std::expected<web::LinkCheckReport, error::CommandError>
get_link_check(std::shared_ptr<library_db::DbState> state, std::shared_ptr<web::Checker> checker);

[[nodiscard]] std::expected<void, error::CommandError> stop_link_check(std::shared_ptr<web::Checker> checker);

} // namespace tessalytack::commands
