/*
 * Wraps bookmark edits so that they can be undone. Each wrapper takes snapshots first, runs the
 * edit, then lets journal_differences compare the bookmarks the edit answered with those snapshots
 * and append one entry for what changed. Edits of one bookmark share journaled_one, while the bulk
 * edit follows the same steps for many. If the edit fails, its error is returned before the
 * journal is touched.
 */
#include "library/journaled.hpp"

#include "base/try.hpp"
#include "library/bookmark_reads.hpp"
#include "library/edits.hpp"
#include "library/trash.hpp"

namespace tessalytack::library {
namespace {

// The operation takes no arguments and answers the bookmark as it is after the edit, or an error.
// It is called once, after the snapshot has been read.
template <class Operation> std::expected<Journaled, db::DbError> journaled_one(UndoJournal& journal,
                                                                               db::Connection& connection,
                                                                               records::UndoAction action,
                                                                               std::int64_t id, Operation&& operation) {
  // The span covers the id parameter itself as a list of one, which is valid for the length of
  // this call.
  const SnapshotsById before = TRY(snapshots_before(connection, std::span(&id, 1)));
  Journaled result;
  result.bookmarks.push_back(TRY(operation()));
  result.command = journal_differences(journal, action, before, result.bookmarks);
  return result;
}

} // namespace

// An id for which no bookmark is read gets no snapshot and no error here; reporting it is left to
// the edit that follows.
std::expected<SnapshotsById, db::DbError> snapshots_before(db::Connection& connection,
                                                           std::span<const std::int64_t> ids) {
  const auto bookmarks = TRY(bookmarks_by_ids(connection, ids));
  SnapshotsById snapshots;
  snapshots.reserve(bookmarks.size());
  for (const auto& bookmark : bookmarks)
    snapshots.emplace(bookmark.id, snapshot_of(bookmark));
  return snapshots;
}

std::optional<std::int64_t> journal_differences(UndoJournal& journal, records::UndoAction action,
                                                const SnapshotsById& before, std::span<const records::Bookmark> after) {
  std::vector<JournalChange> changes;
  for (const auto& bookmark : after) {
    const auto found = before.find(bookmark.id);
    // Without a snapshot there is no earlier state to go back to, so the bookmark is left out of
    // the entry.
    if (found == before.end())
      continue;
    BookmarkSnapshot now = snapshot_of(bookmark);
    // If bookmarks 4 and 9 were edited but 9 already had the requested values, the entry holds one
    // change, for 4.
    if (!same_snapshot(found->second, now))
      changes.push_back(JournalChange{.id = bookmark.id, .before = found->second, .after = std::move(now)});
  }
  // Keeps the rule that an entry is never empty. The caller then gets no number, which means there
  // is nothing to undo.
  if (changes.empty())
    return std::nullopt;
  return journal_row_changes(journal, action, std::move(changes));
}

std::expected<Journaled, db::DbError> journaled_update(UndoJournal& journal, db::Connection& connection,
                                                       records::UndoAction action, std::int64_t id,
                                                       const records::BookmarkPatch& patch) {
  // Capturing by reference is sound because journaled_one runs the lambda before it returns.
  return journaled_one(journal, connection, action, id, [&] { return update_bookmark_fields(connection, id, patch); });
}

std::expected<Journaled, db::DbError> journaled_trash(UndoJournal& journal, db::Connection& connection,
                                                      std::int64_t id) {
  return journaled_one(journal, connection, records::UndoAction::trash, id,
                       [&] { return trash_bookmark_row(connection, id); });
}

std::expected<Journaled, db::DbError> journaled_restore(UndoJournal& journal, db::Connection& connection,
                                                        std::int64_t id) {
  return journaled_one(journal, connection, records::UndoAction::restore, id,
                       [&] { return restore_bookmark_row(connection, id, ToInbox::No); });
}

std::expected<JournaledBulk, db::DbError> journaled_bulk_update(UndoJournal& journal, db::Connection& connection,
                                                                records::UndoAction action,
                                                                std::span<const std::int64_t> ids,
                                                                const records::BulkChange& change) {
  const SnapshotsById before = TRY(snapshots_before(connection, ids));
  JournaledBulk result;
  BulkOutcome outcome;
  // A new collection has its own branch because its outcome also carries the collection made,
  // which the result passes on. Both branches leave their outcome in the same form for the steps
  // below.
  if (const auto* created = std::get_if<records::BulkNewCollection>(&change)) {
    NewCollectionOutcome made = TRY(bulk_new_collection(connection, ids, created->name));
    result.collection = std::move(made.collection);
    outcome = std::move(made.moved);
  } else {
    outcome = TRY(bulk_change_in_transaction(connection, ids, change));
  }
  // The count is the edit's own, so it can differ from the number of changes in the journal entry.
  result.count = outcome.count;
  result.journaled.bookmarks = std::move(outcome.changed);
  // Reads the bookmarks from the result, since outcome.changed has just been moved from.
  result.journaled.command = journal_differences(journal, action, before, result.journaled.bookmarks);
  return result;
}

} // namespace tessalytack::library
