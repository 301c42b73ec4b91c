// The followed feeds in and out as an OPML file: the import of a text the page has read, and the
// export to a file the person chooses. Task bodies.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "feeds/feed_records.hpp"
#include "library_db/db_state.hpp"

#include <expected>
#include <memory>
#include <string>

namespace tessalytack::commands {

// Follows the file's new feeds (destination feeds) in one transaction, telling its progress after
// every outline; then seeds the feed cache with their titles, sends the feed list and starts a
// refresh.
[[nodiscard]] std::expected<feeds::OpmlImportReport, error::CommandError>
import_opml(const App& app, std::shared_ptr<library_db::DbState> state, std::string content);

// The feeds as they are when the save dialog opens; nothing is written when it is cancelled.
[[nodiscard]] std::expected<feeds::OpmlExportOutcome, error::CommandError>
export_opml(const App& app, std::shared_ptr<library_db::DbState> state);

} // namespace tessalytack::commands
