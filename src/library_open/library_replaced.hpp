// What the shared database state needs once another library file stands in for the one it was
// made on. Undo entries name rows of the old file by id, so replaying one on the new file would
// change whatever row has that id there; and a connection made query-only because the old file
// was damaged would refuse every write to a sound one.
#pragma once

#include "library/journal/undo_journal.hpp"
#include "library_db/db_state.hpp"

#include <expected>

namespace tessalytack::library_open {

// A reopen: the new state takes over the old one's journal emptied, so the numbering goes on
// and an undo token the page still holds can never name an entry made on the new file. The old
// journal stays empty for a command still holding the old state. Takes the old state's `conn`
// lock, then its journal lock; when one is poisoned the new state keeps its own fresh journal.
void hand_over_journal(library_db::DbState& from, library_db::DbState& to);

// A restore into the open library: writes allowed again, the journal emptied and the interface
// flags read from the restored settings. The caller holds `conn`, then the journal lock, and no
// command has run on the new content yet.
[[nodiscard]] std::expected<void, db::DbError> library_replaced(library_db::DbState& state, db::Connection& connection,
                                                                library::UndoJournal& journal);

} // namespace tessalytack::library_open
