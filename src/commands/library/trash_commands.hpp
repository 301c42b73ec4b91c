// The bodies of the commands that delete trashed bookmarks for good: one, a selection, or the
// whole trash. Blocking pool only, with the connection lock held.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library_db/commit_effects.hpp"

#include <cstdint>
#include <span>

namespace tessalytack::commands {

// Refuses a bookmark that is live or gone, and then announces nothing.
[[nodiscard]] BodyResult delete_forever(library_db::CommitEffects& effects, db::Connection& connection,
                                        std::int64_t id);

// Ids that name no trashed bookmark are skipped; the deletions are announced even when none.
[[nodiscard]] BodyResult delete_forever_many(library_db::CommitEffects& effects, db::Connection& connection,
                                             std::span<const std::int64_t> ids);

// Asks the page to reload even when the trash was empty.
[[nodiscard]] BodyResult empty_trash(library_db::CommitEffects& effects, db::Connection& connection);

} // namespace tessalytack::commands
