// Edits of one bookmark at the person's request: applying a patch, and adding a typed or pasted
// link. Blocking pool only, with the connection lock held; each opens its own transaction.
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
#include <vector>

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

enum class EditErrorKind {
  EmptyTitle, // refused before anything was written
  Database,
};

using EditError = db::RefusalOrDbError<EditErrorKind>;

// The whole edit the interface asks for, with the journal lock held after the connection lock:
// the title check, then the journaled update under the action the patch calls for.
[[nodiscard]] std::expected<BookmarkChange, EditError>
update_bookmark(UndoJournal& journal, db::Connection& connection, std::int64_t id, const records::BookmarkPatch& patch);

// ---- Adding a link ----

struct AddLink {
  std::string url;
  std::optional<std::string> title;
  std::optional<std::int64_t> collection_id;
  std::vector<std::string> tags;
  // What the page that added the link already read of it; the preview fetched later fills only
  // what is still missing.
  std::optional<std::string> description{};
  std::optional<std::string> image_url{};
};

struct AddedLink {
  records::Bookmark bookmark;
  // A new row was saved.
  bool created = false;
  // The link was in the trash and is back, in the inbox.
  bool restored = false;
  // The link was in the library already and was left alone.
  bool existing = false;
};

// The answer of add_bookmark.
struct AddBookmarkResult {
  records::Bookmark bookmark;
  bool restored = false;
  bool existing = false;
};

constexpr auto json_form(std::type_identity<AddBookmarkResult>) {
  using records::field;
  return records::record<AddBookmarkResult>("AddBookmarkResult", field("bookmark", &AddBookmarkResult::bookmark),
                                            field("restored", &AddBookmarkResult::restored),
                                            field("existing", &AddBookmarkResult::existing));
}

enum class AddLinkErrorKind {
  InvalidUrl,     // not a link at all
  UnsupportedUrl, // not http or https, no host, or longer than kMaxLinkBytes
  Database,
};

using AddLinkError = db::RefusalOrDbError<AddLinkErrorKind>;

inline constexpr std::size_t kMaxLinkBytes = 8192;

// The link trimmed of white space when it is an http or https address with a host, at most
// kMaxLinkBytes long.
[[nodiscard]] std::expected<std::string, AddLinkErrorKind> check_web_link(std::string_view text);

// Saves the link unless a bookmark has exactly this address: a trashed one comes back into the
// inbox, a live one is left alone; in both cases the given title, collection, tags, description
// and picture are not applied. A new bookmark takes the title when it holds more than white
// space, else the address; the description likewise, and the picture address only when it is an
// http or https link.
[[nodiscard]] std::expected<AddedLink, AddLinkError> add_link(db::Connection& connection, const AddLink& link);

} // namespace tessalytack::library
