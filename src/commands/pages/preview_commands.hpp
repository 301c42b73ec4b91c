// Fetching one bookmark's preview again at the person's request. Any thread of the task runtime.
#pragma once

#include "commands/app.hpp"
#include "error/command_error.hpp"
#include "library_db/db_state.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <memory>

namespace tessalytack::commands {

// Reads the bookmark's address, fetches its page's preview (no lock held meanwhile), merges it in
// without overwriting what the person wrote, tells the page and starts its thumbnails. A page that
// cannot be fetched still updates the bookmark with what the fallback preview holds.
[[nodiscard]] std::expected<records::Bookmark, error::CommandError>
refresh_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id);

} // namespace tessalytack::commands
