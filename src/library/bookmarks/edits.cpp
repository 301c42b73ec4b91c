#include "library/bookmarks/edits.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library/bookmarks/trash.hpp"
#include "library/undo/journaled.hpp"
#include "metadata/domain.hpp"
#include "url/url.hpp"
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
  const int parts = int{patch.is_favorite.has_value()} + int{patch.tags.has_value()} + int{moves};
  if (parts == 0)
    return UndoAction::keep;
  if (parts > 1)
    return UndoAction::edit;
  return patch.is_favorite ? UndoAction::favorite : patch.tags ? UndoAction::tag : UndoAction::move;
}

std::expected<records::Bookmark, db::DbError> update_bookmark_fields(db::Connection& connection, std::int64_t id,
                                                                     const records::BookmarkPatch& patch) {
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // One time for every statement, so the row's updated_at and the tag links agree.
  const std::string now = values::now_timestamp();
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
    const std::optional<std::int64_t> collection =
        patch.collection.action == CollectionPatch::Action::set ? std::optional(patch.collection.id) : std::nullopt;
    TRY(db::execute(connection, "UPDATE bookmarks SET collection_id = ?1, updated_at = ?2 WHERE id = ?3", collection,
                    now, id));
  }
  if (patch.tags)
    TRY(set_bookmark_tags(connection, id, *patch.tags, now));
  TRY(db::execute(
      connection,
      "UPDATE bookmarks SET revision=revision+1,updated_at=?1,triaged_at=COALESCE(triaged_at,?1) WHERE id=?2", now,
      id));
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

std::expected<std::string, AddLinkErrorKind> check_web_link(std::string_view text) {
  const std::string_view trimmed = values::trim_white_space(text);
  const auto parsed = url::Url::parse(trimmed);
  if (!parsed)
    return std::unexpected(AddLinkErrorKind::InvalidUrl);
  const bool web = parsed->scheme() == "http" || parsed->scheme() == "https";
  if (!web || parsed->host().empty() || trimmed.size() > kMaxLinkBytes)
    return std::unexpected(AddLinkErrorKind::UnsupportedUrl);
  return std::string(trimmed);
}

std::expected<AddedLink, AddLinkError> add_link(db::Connection& connection, const AddLink& link) {
  const std::string url = TRY(check_web_link(link.url));
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  struct Found {
    std::int64_t id;
    bool trashed;
  };
  const auto found = TRY(db::query_optional(
      connection, "SELECT id, deleted_at IS NOT NULL FROM bookmarks WHERE url=?1",
      [](const db::Row& row) -> std::expected<Found, db::DbError> {
        return Found{TRY(row.get<std::int64_t>(0)), TRY(row.get<bool>(1))};
      },
      url));
  AddedLink added{};
  if (found && found->trashed) {
    added.bookmark = TRY(restore_bookmark_row(connection, found->id, ToInbox::Yes));
    added.restored = true;
  } else if (found) {
    added.bookmark = TRY(bookmark_by_id(connection, found->id));
    added.existing = true;
  } else {
    const bool titled = link.title && !values::trim_white_space(*link.title).empty();
    const bool described = link.description && !values::trim_white_space(*link.description).empty();
    std::optional<std::string> picture;
    if (link.image_url)
      if (auto checked = check_web_link(*link.image_url))
        picture = std::move(*checked);
    added.bookmark = TRY(insert_bookmark(connection, NewBookmark{
                                                         .url = url,
                                                         .title = titled ? *link.title : url,
                                                         .description = described ? link.description : std::nullopt,
                                                         .image_url = std::move(picture),
                                                         .favicon_url = std::nullopt,
                                                         .domain = metadata::domain_of_url(url),
                                                         .collection_id = link.collection_id,
                                                         .tags = link.tags,
                                                         .source = BookmarkSource::app,
                                                     }));
    added.created = true;
  }
  TRY(transaction.commit());
  return added;
}

} // namespace tessalytack::library
