// The page previews of newly saved links, fetched apart from the command that saved them: the
// command answers at once, and each stored preview reaches the page as an "updated" change.
// Any thread.
#pragma once

#include "commands/app.hpp"
#include "db/db_state.hpp"
#include "library/starter_previews.hpp"

#include <memory>
#include <vector>

namespace tessalytack::commands {

// Queues the fetches on the blocking pool, one link after another; nothing for no links.
void start_preview_task(const App& app, std::shared_ptr<db::DbState> state,
                        std::vector<library::StarterPreviewTarget> targets);

} // namespace tessalytack::commands
