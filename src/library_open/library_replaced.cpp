/*
 * Resets the undo journal when another library file takes the place of the old one, either between
 * two states on a reopen or within one on a restore.
 */
#include "library_open/library_replaced.hpp"

#include "base/try.hpp"

namespace tessalytack::library_open {

void hand_over_journal(library_db::DbState& from, library_db::DbState& to) {
  auto from_conn = from.conn();
  if (!from_conn)
    return;
  auto from_journal = from.journal();
  if (!from_journal)
    return;
  (*from_journal)->clear();
  auto to_journal = to.journal();
  if (to_journal)
    **to_journal = **from_journal;
}

std::expected<void, db::DbError> library_replaced(library_db::DbState& state, db::Connection& connection,
                                                  library::UndoJournal& journal) {
  journal.clear();
  library_db::read_interface_flags(state, connection);
  // Comes last, and its failure is the only one reported; the journal has already been emptied by
  // then.
  return connection.execute_batch("PRAGMA query_only = 0");
}

} // namespace tessalytack::library_open
