/*
 * Purges trashed bookmarks through the library, handing along the after-commit effects, and
 * reports what went. One bookmark or a selection is announced by id, the whole trash by a reload.
 */
#include "commands/library/trash_commands.hpp"

#include "base/try.hpp"
#include "error/edit_command_error.hpp"
#include "library/bookmarks/trash.hpp"

namespace tessalytack::commands {

BodyResult delete_forever(library_db::CommitEffects& effects, db::Connection& connection, std::int64_t id) {
  auto purged = library::delete_forever(connection, id, effects);
  if (!purged)
    return std::unexpected(error::command_error_from_trash_error(purged.error()));
  return answer(nullptr, {Event{events::EventName::bookmark_changed, deleted_change(*purged)}});
}

BodyResult delete_forever_many(library_db::CommitEffects& effects, db::Connection& connection,
                               std::span<const std::int64_t> ids) {
  // The scope holds its own copy of the ids, since the span only borrows them.
  const library::PurgeScope scope = library::PurgeIds{{ids.begin(), ids.end()}};
  const auto purged = TRY(via_sqlite(library::purge_bookmarks(connection, scope, effects)));
  // Counts what was purged, not what was asked for: five ids of which three were in the trash
  // answer 3.
  return answer(purged.size(), one_event(bookmarks_deleted(purged)));
}

BodyResult empty_trash(library_db::CommitEffects& effects, db::Connection& connection) {
  const auto purged = TRY(via_sqlite(library::purge_bookmarks(connection, library::PurgeAll{}, effects)));
  return answer(purged.size(), {library_invalidated()});
}

} // namespace tessalytack::commands
