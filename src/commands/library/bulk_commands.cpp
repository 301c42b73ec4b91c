#include "commands/library/bulk_commands.hpp"

#include "base/try.hpp"
#include "error/edit_command_error.hpp"
#include "library/bookmarks/address_replacement.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/undo/undo.hpp"
#include "records/json_form.hpp"

#include <variant>

namespace tessalytack::commands {

BodyResult bulk_update(library::UndoJournal& journal, db::Connection& connection, std::span<const std::int64_t> ids,
                       const records::BulkChange& change) {
  auto updated = library::bulk_update(journal, connection, ids, change);
  if (!updated)
    return std::unexpected(error::command_error_from_bulk_error(updated.error()));
  return answer(records::to_json(updated->result), bookmark_change_events(std::move(updated->changed)));
}

BodyResult replace_addresses(library::UndoJournal& journal, db::Connection& connection,
                             std::span<const std::int64_t> ids) {
  const auto replaced = TRY(via_sqlite(library::replace_addresses(journal, connection, ids)));
  return answer(records::to_json(replaced.answer), bookmark_change_events(replaced.bookmarks));
}

BodyResult undo(library::UndoJournal& journal, db::Connection& connection, std::optional<std::int64_t> command) {
  records::UndoOutcome outcome = TRY(via_sqlite(library::undo_command(journal, connection, command)));
  // The answer lists the bookmarks too, so it is written before they move into the events.
  Json value = records::to_json(outcome);
  std::vector<Event> events;
  if (auto* undone = std::get_if<records::UndoUndone>(&outcome))
    events = bookmark_change_events(std::move(undone->bookmarks));
  return answer(std::move(value), std::move(events));
}

} // namespace tessalytack::commands
