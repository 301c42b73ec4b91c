/*
 * Wraps bookmark writes so that each can be undone: the state before is captured, the write runs,
 * and the fields that differ go to the journal as one command. Single writes share journaled_one,
 * which reads the snapshot itself; a bulk write has its snapshots filled in by the operation.
 * journal_differences then pairs snapshots with written bookmarks and drops those that did not
 * change. The snapshot readers here also serve the undo, which compares present rows with the
 * recorded ones.
 */
#include "library/undo/journaled.hpp"

#include "base/try.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/trash.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tessalytack::library {
namespace {

// The operation must return the bookmark as written, since that becomes the after state. If the
// snapshot or the operation fails, TRY returns before the journal is touched.
template <class Operation> std::expected<Journaled, db::DbError> journaled_one(UndoJournal& journal,
                                                                               db::Connection& connection,
                                                                               records::UndoAction action,
                                                                               std::int64_t id, Operation&& operation) {
  SnapshotsById before = TRY(snapshots_by_ids(connection, std::span(&id, 1)));
  Journaled result;
  result.bookmarks.push_back(TRY(operation()));
  result.command = journal_differences(journal, action, std::move(before), result.bookmarks);
  return result;
}

} // namespace

// Reads by position, so the query must list the columns in just this order, from `first`
// (collection_id) to first + 10 (is_favorite). With first = 1 the title is column 3. Tags are not
// in the row and stay empty for the caller to fill.
std::expected<BookmarkSnapshot, db::DbError> snapshot_from_row(const db::Row& row, int first) {
  using Text = std::optional<std::string>;
  return BookmarkSnapshot{
      .collection_id = TRY(row.get<std::optional<std::int64_t>>(first)),
      .url = TRY(row.get<std::string>(first + 1)),
      .title = TRY(row.get<std::string>(first + 2)),
      .tags = {},
      .created_at = TRY(row.get<std::string>(first + 3)),
      .notes = TRY(row.get<Text>(first + 4)),
      .triaged_at = TRY(row.get<Text>(first + 5)),
      .deleted_at = TRY(row.get<Text>(first + 6)),
      .reading_at = TRY(row.get<Text>(first + 7)),
      .read_at = TRY(row.get<Text>(first + 8)),
      .reading_progress = TRY(row.get<double>(first + 9)),
      .is_favorite = TRY(row.get<std::int32_t>(first + 10)) != 0,
  };
}

// The place in kRecordedFields is also the field's bit in SnapshotParts::fields. An unknown name
// gives the length of the table, which is no field's place.
std::size_t field_place(std::string_view column) {
  return static_cast<std::size_t>(std::ranges::find(kRecordedFields, column, &RecordedField::column) -
                                  std::begin(kRecordedFields));
}

// A field left out is replaced by a constant, not dropped, so that snapshot_from_row finds the
// rest at their usual positions. Asking for the title alone gives "NULL, '', title, '', NULL" and
// so on. Fields that are not optional need a constant of their own type, since NULL could not be
// read into them.
std::string snapshot_columns(const SnapshotParts& parts) {
  struct Column {
    std::string_view name;
    std::string_view empty;
  };
  // In kSnapshotColumns' order, each with the value that stands in for it when left out.
  static constexpr Column kColumns[] = {
      {"collection_id", "NULL"},   {"url", "''"},          {"title", "''"},
      {"created_at", "''"},        {"notes", "NULL"},      {"triaged_at", "NULL"},
      {"deleted_at", "NULL"},      {"reading_at", "NULL"}, {"read_at", "NULL"},
      {"reading_progress", "0.0"}, {"is_favorite", "0"},
  };
  std::string columns;
  for (const Column& column : kColumns)
    columns += fmt::format("{}{}", columns.empty() ? "" : ", ",
                           parts.fields.test(field_place(column.name)) ? column.name : column.empty);
  return columns;
}

// Fields outside `parts` keep their value in `into`, because in a partial snapshot `from` holds
// only constants for them. Tags are not copied here.
void copy_fields(BookmarkSnapshot& into, const BookmarkSnapshot& from, const SnapshotParts& parts) {
  for (std::size_t field = 0; field < std::size(kRecordedFields); ++field)
    if (parts.fields.test(field))
      kRecordedFields[field].copy(into, from);
}

// Reads every field and the tags, as an undo needs: any of them may be what a command changed.
std::expected<SnapshotsById, db::DbError> snapshots_by_ids(db::Connection& connection,
                                                           std::span<const std::int64_t> ids) {
  SnapshotParts all{.fields = {}, .tags = true};
  all.fields.set();
  return snapshots_by_ids(connection, ids, all);
}

// An id without a row is missing from the result, and a repeated id gives one snapshot: for 3, 3,
// 9 with no bookmark 9, the map holds only 3.
std::expected<SnapshotsById, db::DbError>
snapshots_by_ids(db::Connection& connection, std::span<const std::int64_t> ids, const SnapshotParts& parts) {
  // Only the recorded fields: a whole bookmark record costs far more to build, and a large
  // change reads many.
  const std::string columns = snapshot_columns(parts);
  const std::string sql =
      fmt::format("SELECT id, {} FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1))", columns);
  // The ids travel as one JSON array in one parameter, so the text does not depend on how many
  // there are and the cached statement can be reused.
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(statement->bind_all(values::ids_to_json(ids)));
  SnapshotsById snapshots;
  snapshots.reserve(ids.size());
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    // Column 0 is the id, so the snapshot's own columns begin at 1.
    snapshots.insert_or_assign(TRY(row.get<std::int64_t>(0)), TRY(snapshot_from_row(row, 1)));
  }
  if (snapshots.empty() || !parts.tags)
    return snapshots;
  // The links are read for all the ids asked for, so one whose bookmark has no snapshot is passed
  // over.
  for (auto& link : TRY(tag_links(connection, ids)))
    if (const auto found = snapshots.find(link.bookmark_id); found != snapshots.end())
      found->second.tags.push_back(std::move(link.name));
  // Tag lists are compared in order, so they need one fixed order to be equal when the names are.
  for (auto& [id, snapshot] : snapshots)
    std::ranges::sort(snapshot.tags);
  return snapshots;
}

// Pairs each written bookmark with its earlier snapshot and journals the pairs that differ as one
// command, returning what journal_row_changes gives, or nothing if no pair differs. `before` is
// taken by value because its snapshots are moved into the changes.
std::optional<std::int64_t> journal_differences(UndoJournal& journal, records::UndoAction action, SnapshotsById before,
                                                std::span<const records::Bookmark> after) {
  std::vector<JournalChange> changes;
  changes.reserve(after.size());
  // Where each snapshot moved to, for a bookmark listed twice.
  std::unordered_map<std::int64_t, std::size_t> taken;
  taken.reserve(after.size());
  for (const auto& bookmark : after) {
    BookmarkSnapshot now = snapshot_of(bookmark);
    // Must come before the lookup in `before`, whose snapshot was moved out at the first listing.
    // For 7, 9, 7 with 9 unchanged, changes 0 and 1 are both for 7 and share the same earlier
    // state; it is copied, as change 0 still needs its own.
    if (const auto moved = taken.find(bookmark.id); moved != taken.end()) {
      BookmarkSnapshot earlier = changes[moved->second].before;
      changes.push_back(JournalChange{.id = bookmark.id, .before = std::move(earlier), .after = std::move(now)});
      continue;
    }
    // Without an earlier snapshot there is nothing to go back to, so the bookmark is left out of
    // the journal.
    const auto found = before.find(bookmark.id);
    if (found == before.end() || same_snapshot(found->second, now))
      continue;
    // The size before the push is the index the new change will get.
    taken.emplace(bookmark.id, changes.size());
    changes.push_back(JournalChange{.id = bookmark.id, .before = std::move(found->second), .after = std::move(now)});
  }
  // A command without differences must not become an entry, or the next undo would appear to do
  // nothing.
  if (changes.empty())
    return std::nullopt;
  return journal_row_changes(journal, action, std::move(changes));
}

std::expected<Journaled, db::DbError> journaled_update(UndoJournal& journal, db::Connection& connection,
                                                       records::UndoAction action, std::int64_t id,
                                                       const records::BookmarkPatch& patch) {
  return journaled_one(journal, connection, action, id, [&] { return update_bookmark_fields(connection, id, patch); });
}

std::expected<Journaled, db::DbError> journaled_trash(UndoJournal& journal, db::Connection& connection,
                                                      std::int64_t id) {
  return journaled_one(journal, connection, records::UndoAction::trash, id,
                       [&] { return trash_bookmark_row(connection, id); });
}

// ToInbox::No is fixed here; the other choice cannot be made through this function.
std::expected<Journaled, db::DbError> journaled_restore(UndoJournal& journal, db::Connection& connection,
                                                        std::int64_t id) {
  return journaled_one(journal, connection, records::UndoAction::restore, id,
                       [&] { return restore_bookmark_row(connection, id, ToInbox::No); });
}

// Both branches fill `before` while they write and leave the written bookmarks in outcome.changed,
// so the journaling after them is shared. A failure in either returns before anything is
// journaled.
std::expected<JournaledBulk, db::DbError> journaled_bulk_update(UndoJournal& journal, db::Connection& connection,
                                                                records::UndoAction action,
                                                                std::span<const std::int64_t> ids,
                                                                const records::BulkChange& change) {
  // Only the bookmarks the change writes can differ afterwards: their earlier state comes from
  // the read that picks them.
  SnapshotsById before;
  before.reserve(ids.size());
  JournaledBulk result;
  BulkOutcome outcome;
  // A new collection has a path of its own because the collection made must be returned along with
  // the moved bookmarks.
  if (const auto* created = std::get_if<records::BulkNewCollection>(&change)) {
    NewCollectionOutcome made = TRY(bulk_new_collection(connection, ids, created->name, &before));
    result.collection = std::move(made.collection);
    outcome = std::move(made.moved);
  } else {
    outcome = TRY(bulk_change_in_transaction(connection, ids, change, &before));
  }
  result.count = outcome.count;
  result.journaled.bookmarks = std::move(outcome.changed);
  // Has to follow the move of outcome.changed, as it reads the written bookmarks from their new
  // home in the result.
  result.journaled.command = journal_differences(journal, action, std::move(before), result.journaled.bookmarks);
  return result;
}

} // namespace tessalytack::library
