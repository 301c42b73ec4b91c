// Taking back one journal entry: checks that nothing has happened to its bookmarks since that
// would make the undo wrong, then puts the recorded earlier values back in one transaction.
// Blocking pool only, with the connection lock and then the journal lock held.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace tessalytack::library {

// Undoes the entry with that number, or the newest one. The entry leaves the journal once it was
// tried (undone, or stopped by a conflict, a missing bookmark or a missing collection); after a
// database error it stays, so the person can try again.
[[nodiscard]] std::expected<records::UndoOutcome, db::DbError>
undo_command(UndoJournal& journal, db::Connection& connection, std::optional<std::int64_t> number);

} // namespace tessalytack::library
