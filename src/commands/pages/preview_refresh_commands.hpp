// The preview refresh as the page drives it: how many bookmarks lack a preview, a run started over
// chosen bookmarks or a scope, its progress, and its stop.
#pragma once

#include "commands/app.hpp"
#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "web/preview_refresh_run.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace tessalytack::commands {

// Chosen ids win over a scope; neither is refused. While a run is active, answers its progress.
[[nodiscard]] std::expected<web::PreviewRefreshProgress, error::CommandError>
start_preview_refresh(const App& app, std::shared_ptr<library_db::DbState> state,
                      std::shared_ptr<web::Refresher> refresher, std::optional<std::vector<std::int64_t>> ids,
                      std::optional<web::Scope> scope);

[[nodiscard]] BodyResult get_preview_counts(db::Connection& connection);

[[nodiscard]] std::expected<web::PreviewRefreshProgress, error::CommandError>
get_preview_refresh(std::shared_ptr<web::Refresher> refresher);

// Whether or not a run is active.
[[nodiscard]] std::expected<void, error::CommandError> stop_preview_refresh(std::shared_ptr<web::Refresher> refresher);

} // namespace tessalytack::commands
