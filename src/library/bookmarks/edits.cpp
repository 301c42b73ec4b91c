/*
 * Turns a patch of one bookmark into SQL updates and picks the undo action that names it. A
 * request goes through the blank-title test, then the action choice, then the journaled update,
 * which gives back the bookmark and its undo entry. The field updates share one immediate
 * transaction and one timestamp, and the bookmark is read back before the commit.
 */
#include "library/bookmarks/edits.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/undo/journaled.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

namespace tessalytack::library {

using records::CollectionPatch;
using records::UndoAction;

bool patch_title_is_blank(const records::BookmarkPatch& patch) {
  return patch.title && values::trim_white_space(*patch.title).empty();
}

UndoAction undo_action_for_patch(const records::BookmarkPatch& patch) {
  const bool moves = patch.collection.action != CollectionPatch::Action::keep;
  if (patch.title || patch.notes)
    return UndoAction::edit;
  // Title and notes are ruled out by now, so this counts the other three parts: a favourite flag
  // with tags gives 2 and becomes an edit, tags alone give 1 and keep their own name.
  const int parts = int{patch.is_favorite.has_value()} + int{patch.tags.has_value()} + int{moves};
  if (parts == 0)
    return UndoAction::keep;
  if (parts > 1)
    return UndoAction::edit;
  // Exactly one part is left here, so a patch with neither flag nor tags must be a move.
  return patch.is_favorite ? UndoAction::favorite : patch.tags ? UndoAction::tag : UndoAction::move;
}

std::expected<records::Bookmark, db::DbError> update_bookmark_fields(db::Connection& connection, std::int64_t id,
                                                                     const records::BookmarkPatch& patch) {
  // One time for every statement, so the row's updated_at and the tag links agree.
  return update_bookmark_fields(connection, id, patch, values::now_timestamp());
}

std::expected<records::Bookmark, db::DbError> update_bookmark_fields(db::Connection& connection, std::int64_t id,
                                                                     const records::BookmarkPatch& patch,
                                                                     std::string_view now) {
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  if (patch.title)
    TRY(db::execute(connection, "UPDATE bookmarks SET title = ?1, updated_at = ?2 WHERE id = ?3", *patch.title, now,
                    id));
  if (patch.notes)
    TRY(db::execute(connection, "UPDATE bookmarks SET notes = ?1, updated_at = ?2 WHERE id = ?3", *patch.notes, now,
                    id));
  if (patch.is_favorite)
    TRY(db::execute(connection, "UPDATE bookmarks SET is_favorite = ?1, updated_at = ?2 WHERE id = ?3",
                    *patch.is_favorite, now, id));
  if (patch.collection.action != CollectionPatch::Action::keep) {
    // Any action other than keep and set binds no value, which writes NULL and takes the bookmark
    // out of its collection.
    const std::optional<std::int64_t> collection =
        patch.collection.action == CollectionPatch::Action::set ? std::optional(patch.collection.id) : std::nullopt;
    TRY(db::execute(connection, "UPDATE bookmarks SET collection_id = ?1, updated_at = ?2 WHERE id = ?3", collection,
                    now, id));
  }
  if (patch.tags)
    TRY(set_bookmark_tags(connection, id, *patch.tags, now));
  // Runs once whatever the patch holds, so a patch of title, notes and tags still raises the
  // revision by one, and a patch of tags alone still moves updated_at. COALESCE keeps an earlier
  // triage time and fills in only a missing one.
  TRY(db::execute(
      connection,
      "UPDATE bookmarks SET revision=revision+1,updated_at=?1,triaged_at=COALESCE(triaged_at,?1) WHERE id=?2", now,
      id));
  // An UPDATE that matches no row is no error in SQLite, so a missing id shows up at this read,
  // which returns before the commit.
  records::Bookmark bookmark = TRY(bookmark_by_id(connection, id));
  TRY(transaction.commit());
  return bookmark;
}

std::expected<BookmarkChange, EditError> update_bookmark(UndoJournal& journal, db::Connection& connection,
                                                         std::int64_t id, const records::BookmarkPatch& patch) {
  if (patch_title_is_blank(patch))
    return std::unexpected(EditErrorKind::EmptyTitle);
  Journaled done = TRY(journaled_update(journal, connection, undo_action_for_patch(patch), id, patch));
  return BookmarkChange{std::move(done.bookmarks.front()), done.command};
}

} // namespace tessalytack::library
