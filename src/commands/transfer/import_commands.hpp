// Importing a browser's bookmark file that the page read: the reading and the import run one
// after the other on the blocking pool, the page follows the import's progress, reloads once it
// is done, and the new bookmarks' previews are fetched in the background. Any thread.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "transfer/bookmark_import.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessalytack::commands {

// Starts fetching the previews of the given bookmarks in a run of their own (`flag` as the run
// takes it) and returns once the run has been started or refused. Registered by whoever provides
// preview refresh runs; without it, an import starts none.
struct PreviewRefreshStarter {
  std::function<void(std::vector<std::int64_t> ids, int flag)> start;
};

// The report as the page reads it.
[[nodiscard]] Json import_report_json(const transfer::BookmarkImportReport& report);

std::expected<Json, error::CommandError> import_html_bookmarks(const App& app,
                                                               std::shared_ptr<library_db::DbState> state,
                                                               std::string html_content, bool to_inbox);

} // namespace tessalytack::commands
