/*
 * Replaces the addresses of the given bookmarks and records the change for undo.
 * journaled_replace_addresses() does the work, and replace_addresses() condenses its result into
 * the counts, address and journal entry of an answer.
 */
#include "library/bookmarks/address_replacement.hpp"

#include "base/try.hpp"
#include "library/bookmarks/link_redirect.hpp"

namespace tessalytack::library {

std::expected<JournaledReplace, db::DbError>
journaled_replace_addresses(UndoJournal& journal, db::Connection& connection, std::span<const std::int64_t> ids) {
  // Has to be read before the redirect is applied, since afterwards the old addresses are gone
  // from the rows and the journal would have no difference to record.
  SnapshotsById before = TRY(snapshots_by_ids(connection, ids));
  LinkRedirectResult redirected = TRY(apply_link_redirect(connection, ids));
  JournaledReplace result;
  // The journal compares the snapshots with the replaced rows, so those are moved into the result
  // only after this call.
  result.journaled.command =
      journal_differences(journal, records::UndoAction::replace, std::move(before), redirected.replaced);
  result.journaled.bookmarks = std::move(redirected.replaced);
  result.skipped = redirected.skipped;
  return result;
}

std::expected<AddressReplacement, db::DbError> replace_addresses(UndoJournal& journal, db::Connection& connection,
                                                                 std::span<const std::int64_t> ids) {
  JournaledReplace replaced = TRY(journaled_replace_addresses(journal, connection, ids));
  AddressReplacement result;
  // Count and address are taken while the list is still here; it is moved out at the end.
  result.answer.replaced = static_cast<std::uint32_t>(replaced.journaled.bookmarks.size());
  result.answer.skipped = static_cast<std::uint32_t>(replaced.skipped);
  if (replaced.journaled.bookmarks.size() == 1)
    result.answer.address = replaced.journaled.bookmarks.front().url;
  result.answer.command = replaced.journaled.command;
  result.bookmarks = std::move(replaced.journaled.bookmarks);
  return result;
}

} // namespace tessalytack::library
