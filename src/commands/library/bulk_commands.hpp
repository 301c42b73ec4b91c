// The bodies of the commands that change many bookmarks at once or take a change back: the bulk
// change of a selection, accepting moved addresses, and undo. Blocking pool only, with the connection lock and then the
// journal lock held.
#pragma once

#include "commands/body_answer.hpp"
#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tessalytack::commands {

// Announces the bookmarks the change wrote, none when it wrote none. The command's own form writes
// its answer and events straight to JSON text; the other gives them as values.
[[nodiscard]] BodyResult bulk_update_as_text(library::UndoJournal& journal, db::Connection& connection,
                                             std::span<const std::int64_t> ids, const records::BulkChange& change);
[[nodiscard]] BodyResult bulk_update(library::UndoJournal& journal, db::Connection& connection,
                                     std::span<const std::int64_t> ids, const records::BulkChange& change);

// Gives the bookmarks whose link check found a new address that address; announces them.
[[nodiscard]] BodyResult replace_addresses(library::UndoJournal& journal, db::Connection& connection,
                                           std::span<const std::int64_t> ids);

// The undo's answer as JSON text.
[[nodiscard]] std::string undo_answer_text(const records::UndoOutcome& outcome);

// Only an undo that put values back announces its bookmarks. As for bulk_update, the command's own
// form writes text.
[[nodiscard]] BodyResult undo_as_text(library::UndoJournal& journal, db::Connection& connection,
                                      std::optional<std::int64_t> command);
[[nodiscard]] BodyResult undo(library::UndoJournal& journal, db::Connection& connection,
                              std::optional<std::int64_t> command);

} // namespace tessalytack::commands
