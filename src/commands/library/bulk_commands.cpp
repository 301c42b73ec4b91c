/*
 * Runs a library call that edits several bookmarks or undoes an edit, then packs its result as an
 * answer plus the events that tell the page which bookmarks changed. The bulk change and the undo
 * each come in two forms: the text form does the work, and the values form calls it and converts
 * what comes back. The address replacement has a single form and builds values directly. A failure
 * returns before any event is built.
 */
#include "commands/library/bulk_commands.hpp"

#include "base/try.hpp"
#include "error/edit_command_error.hpp"
#include "library/bookmarks/address_replacement.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/undo/undo.hpp"
#include "records/json_form.hpp"

#include <variant>

namespace tessalytack::commands {

BodyResult bulk_update_as_text(library::UndoJournal& journal, db::Connection& connection,
                               std::span<const std::int64_t> ids, const records::BulkChange& change) {
  // Kept non-const so that the changed bookmarks can be moved out below. Bulk errors have their
  // own type, hence a translation here instead of via_sqlite.
  auto updated = library::bulk_update(journal, connection, ids, change);
  if (!updated)
    return std::unexpected(error::command_error_from_bulk_error(updated.error()));
  Answer done;
  done.text = records::to_json_text(updated->result);
  done.events = bookmark_change_texts(std::move(updated->changed));
  return done;
}

BodyResult bulk_update(library::UndoJournal& journal, db::Connection& connection, std::span<const std::int64_t> ids,
                       const records::BulkChange& change) {
  return as_values(bulk_update_as_text(journal, connection, ids, change));
}

BodyResult replace_addresses(library::UndoJournal& journal, db::Connection& connection,
                             std::span<const std::int64_t> ids) {
  const auto replaced = TRY(via_sqlite(library::replace_addresses(journal, connection, ids)));
  return answer(records::to_json(replaced.answer), bookmark_change_events(replaced.bookmarks));
}

std::string undo_answer_text(const records::UndoOutcome& outcome) {
  std::string text;
  // Reserving only saves reallocations while the bookmarks are appended; for any other outcome
  // get_if gives null and the string grows as needed.
  if (const auto* undone = std::get_if<records::UndoUndone>(&outcome))
    text.reserve(undone->bookmarks.size() * kRoomPerBookmark);
  records::append_json(text, outcome);
  return text;
}

BodyResult undo_as_text(library::UndoJournal& journal, db::Connection& connection,
                        std::optional<std::int64_t> command) {
  records::UndoOutcome outcome = TRY(via_sqlite(library::undo_command(journal, connection, command)));
  // The answer lists the bookmarks too, so it is written before they move into the events.
  Answer done;
  done.text = undo_answer_text(outcome);
  // Any other outcome leaves the events empty.
  if (auto* undone = std::get_if<records::UndoUndone>(&outcome))
    done.events = bookmark_change_texts(std::move(undone->bookmarks));
  return done;
}

BodyResult undo(library::UndoJournal& journal, db::Connection& connection, std::optional<std::int64_t> command) {
  return as_values(undo_as_text(journal, connection, command));
}

} // namespace tessalytack::commands
