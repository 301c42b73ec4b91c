// Importing a browser's bookmark file: the reading and the import run one after the other on the
// blocking pool, the page follows the import's progress, reloads once it is done, and the new
// bookmarks' previews are fetched in the background. The page either sends the text and has it
// imported at once, or has the file read first (a picked file, or a dropped file's text) for a
// preview and then imports what was read, so that the text is read once and never sent back.
// Any thread.
#pragma once

#include "commands/app.hpp"
#include "commands/transfer/picked_import.hpp"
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

// Reads the picked file as a bookmark file and keeps it for the import: "read" with the counts a
// preview shows (links, folders, the skipped entries by reason and the first of them listed), or
// "too_big" when the file is above `cap`. The pick is used up either way.
std::expected<Json, error::CommandError>
preview_picked_bookmarks(const App& app, std::shared_ptr<PickedImportFile> picked, std::uint64_t cap);
// The same for a bookmark file's text the page holds (a dropped file).
std::expected<Json, error::CommandError>
preview_html_bookmarks(const App& app, std::shared_ptr<PickedImportFile> picked, std::string html_content);
// Imports the bookmark file the last preview read; it stays kept until the import succeeds, so a
// failed import can be asked again.
std::expected<Json, error::CommandError> import_previewed_bookmarks(const App& app,
                                                                    std::shared_ptr<library_db::DbState> state,
                                                                    std::shared_ptr<PickedImportFile> picked,
                                                                    bool to_inbox);

} // namespace tessalytack::commands
