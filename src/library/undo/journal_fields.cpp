/*
 * Applies small edits to one bookmark (collection, favourite, added tags, or saving a feed item
 * onto it) and records them for undo. The journaled functions take a snapshot first, write, then
 * give the written bookmark to journal_differences, which compares the two. That order matters: a
 * snapshot taken after the write would show no difference and leave nothing to undo.
 * apply_journal_fields lets write_edit report whether anything changed, and raises the revision
 * only then.
 */
#include "library/undo/journal_fields.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "values/timestamp.hpp"

#include <algorithm>

namespace tessalytack::library {
namespace {

// Whether the edit changed anything.
std::expected<bool, db::DbError> write_edit(db::Connection& connection, const records::Bookmark& bookmark,
                                            const JournalFieldEdit& edit, const std::string& now) {
  // IS NOT treats NULL as a value, so moving into or out of "no collection" works; with <> a NULL
  // on either side would match no row. The row count tells whether the bookmark was elsewhere
  // before.
  if (const auto* moved = std::get_if<FieldCollection>(&edit))
    return TRY(db::execute(connection, "UPDATE bookmarks SET collection_id=?1 WHERE id=?2 AND collection_id IS NOT ?1",
                           moved->id, bookmark.id)) > 0;
  if (const auto* favorite = std::get_if<FieldFavorite>(&edit))
    return TRY(db::execute(connection, "UPDATE bookmarks SET is_favorite=?1 WHERE id=?2 AND is_favorite<>?1",
                           favorite->on, bookmark.id)) > 0;
  const std::vector<std::string> present = bookmark.tags.value_or(std::vector<std::string>{});
  std::vector<std::string> added;
  for (const std::string& name : std::get<FieldTags>(edit).names) {
    std::optional<std::string> form = tag_name_form(name);
    // Names are compared in the form tag_name_form gives them, and a name without a form is
    // skipped. With "a" present, asking for "a", "b", "b" adds just "b", if those are already in
    // that form.
    if (form && std::ranges::find(present, *form) == present.end() && std::ranges::find(added, *form) == added.end())
      added.push_back(std::move(*form));
  }
  if (added.empty())
    return false;
  TRY(add_tags_to_bookmark(connection, bookmark.id, added, now));
  return true;
}

// The words must match those in the CASE of journaled_save_feed_item. "reading" appears in no WHEN
// there, so it leaves triaged_at alone.
std::string_view place_text(FeedItemPlace place) {
  switch (place) {
  case FeedItemPlace::library:
    return "library";
  case FeedItemPlace::reading:
    return "reading";
  case FeedItemPlace::inbox:
    return "inbox";
  }
  return "library";
}

} // namespace

std::expected<records::Bookmark, db::DbError> apply_journal_fields(db::Connection& connection, std::int64_t id,
                                                                   const JournalFieldEdit& edit) {
  // Takes the write lock before the read, so no other connection can change the tags or the trash
  // state between the check and the write.
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  records::Bookmark bookmark = TRY(bookmark_by_id(connection, id));
  if (bookmark.deleted_at)
    return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)));
  const std::string now = values::now_timestamp();
  // Leaves without a commit; updated_at and revision stay as they were.
  if (!TRY(write_edit(connection, bookmark, edit, now)))
    return bookmark;
  // One step of the revision per edit, whichever kind it was; the collection and favourite updates
  // do not raise it themselves.
  TRY(db::execute(connection, "UPDATE bookmarks SET revision=revision+1, updated_at=?1 WHERE id=?2", now, id));
  records::Bookmark written = TRY(bookmark_by_id(connection, id));
  TRY(transaction.commit());
  return written;
}

std::expected<Journaled, db::DbError> journaled_mcp_edit(UndoJournal& journal, db::Connection& connection,
                                                         records::UndoAction action, std::int64_t id,
                                                         const JournalFieldEdit& edit) {
  SnapshotsById before = TRY(snapshots_by_ids(connection, std::span(&id, 1)));
  Journaled result;
  result.bookmarks.push_back(TRY(apply_journal_fields(connection, id, edit)));
  // An edit that changed nothing yields equal snapshots, so command stays empty and the journal
  // gains no entry.
  result.command = journal_differences(journal, action, std::move(before), result.bookmarks);
  return result;
}

std::expected<Journaled, db::DbError> journaled_save_feed_item(UndoJournal& journal, db::Connection& connection,
                                                               records::UndoAction action, std::int64_t id,
                                                               FeedItemPlace place, bool favorite) {
  // The snapshot includes deleted_at, so undoing the save can put a bookmark that was in the trash
  // back there.
  SnapshotsById before = TRY(snapshots_by_ids(connection, std::span(&id, 1)));
  // Saving to the library stamps triaged_at anew, and the inbox clears it. COALESCE keeps the time
  // of an earlier start of reading. The favourite mark is only ever set here: favorite being false
  // leaves an existing one in place.
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET deleted_at = NULL, "
                  "triaged_at = CASE ?2 WHEN 'library' THEN ?4 WHEN 'inbox' THEN NULL ELSE triaged_at END, "
                  "reading_at = CASE WHEN ?3 THEN COALESCE(reading_at, ?4) ELSE reading_at END, "
                  "is_favorite = CASE WHEN ?5 THEN 1 ELSE is_favorite END, "
                  "updated_at = ?4, revision = revision + 1 WHERE id = ?1",
                  id, place_text(place), place == FeedItemPlace::reading, values::now_timestamp(), favorite));
  Journaled result;
  result.bookmarks.push_back(TRY(bookmark_by_id(connection, id)));
  result.command = journal_differences(journal, action, std::move(before), result.bookmarks);
  return result;
}

} // namespace tessalytack::library
