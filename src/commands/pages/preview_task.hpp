// The page previews of newly saved links, fetched apart from the command that saved them: the
// command answers at once, and each stored preview reaches the page as an "updated" change.
// Any thread.
#pragma once

#include "commands/app.hpp"
#include "library/bookmarks/starter_previews.hpp"
#include "library_db/db_state.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessalytack::commands {

// Fetches the previews one link after another, each stored as a library step; nothing for no
// links.
void start_preview_task(const App& app, std::shared_ptr<library_db::DbState> state,
                        std::vector<library::StarterPreviewTarget> targets);

// The preview of one link just captured: the page's metadata a look at the link found in the last
// ten minutes, else the page fetched. Its title is taken only while the bookmark still has the
// revision it was saved with, so an edit made meanwhile wins. A page that gave nothing writes
// nothing and tells nothing. The connection lock is held only for the store, never across the
// fetch.
void start_capture_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id, std::string url,
                           std::int64_t revision);

// The preview of a link a person just added in the page: it fills in only what the bookmark still
// lacks, so what the adding page already knew and an edit made meanwhile both stay, whatever
// changed the bookmark's revision since (filing it in its place does).
void start_typed_link_preview(const App& app, std::shared_ptr<library_db::DbState> state, std::int64_t id,
                              std::string url);

} // namespace tessalytack::commands
