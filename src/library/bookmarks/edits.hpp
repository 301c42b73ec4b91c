// Edits of one bookmark at the person's request: applying a patch. Blocking pool only, with the
// connection lock held; each opens its own transaction.
#pragma once

#include "db/connection.hpp"
#include "db/refusal_or_db_error.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace tessalytack::library {

// The answer of an edit, a trash or a restore: the bookmark after it and the undo entry that
// recorded it, if any.
struct BookmarkChange {
  records::Bookmark bookmark;
  std::optional<std::int64_t> command;
};

constexpr auto json_form(std::type_identity<BookmarkChange>) {
  using records::field;
  return records::record<BookmarkChange>("BookmarkChange", field("bookmark", &BookmarkChange::bookmark),
                                         field("command", &BookmarkChange::command));
}

// A patch whose title is given but holds nothing besides white space; it must be refused before
// anything is written.
[[nodiscard]] bool patch_title_is_blank(const records::BookmarkPatch& patch);

// What the undo entry of the patch calls it: "keep" for an empty patch, "favorite", "tag" or
// "move" when it holds only that, "edit" otherwise.
[[nodiscard]] records::UndoAction undo_action_for_patch(const records::BookmarkPatch& patch);

// Applies the patch in one transaction. Every update, an empty one too, raises the revision by
// one, sets updated_at and takes the bookmark out of the inbox. A missing bookmark or collection
// fails (the no-row or foreign-key error) and leaves nothing written. A trashed bookmark is
// edited like any other and stays in the trash.
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
update_bookmark_fields(db::Connection& connection, std::int64_t id, const records::BookmarkPatch& patch);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> update_bookmark_fields(db::Connection& connection,
                                                                                   std::int64_t id,
                                                                                   const records::BookmarkPatch& patch,
                                                                                   std::string_view now);

enum class EditErrorKind {
  EmptyTitle, // refused before anything was written
  Database,
};

using EditError = db::RefusalOrDbError<EditErrorKind>;

// The whole edit the interface asks for, with the journal lock held after the connection lock:
// the title check, then the journaled update under the action the patch calls for.
[[nodiscard]] std::expected<BookmarkChange, EditError>
update_bookmark(UndoJournal& journal, db::Connection& connection, std::int64_t id, const records::BookmarkPatch& patch);

} // namespace tessalytack::library
