// Fetching one bookmark's preview again at the person's request. Answers later: no thread waits
// for the page.
#pragma once

#include "commands/app.hpp"
#include "commands/command.hpp"
#include "library_db/db_state.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <memory>

namespace tessalytack::commands {

// Reads the bookmark's address, fetches its page's preview (no lock held meanwhile), merges it in
// without overwriting what the person wrote, tells the page and starts its thumbnails. A page that
// cannot be fetched still updates the bookmark with what the fallback preview holds.
void refresh_preview(Done<records::Bookmark> done, const App& app, std::shared_ptr<library_db::DbState> state,
                     std::int64_t id);

} // namespace tessalytack::commands
