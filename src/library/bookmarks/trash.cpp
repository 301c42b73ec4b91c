/*
 * Moves bookmarks into and out of the trash by setting or clearing `deleted_at`, and deletes
 * trashed ones for good. A purge turns its scope into an SQL condition with one parameter, then
 * lists the matching rows, writes their tombstones and deletes them in one transaction, and
 * reports the ids to the commit effects afterwards. Deleting a single bookmark is a purge with a
 * scope of one id. The overloads without a time read the clock and pass it on, so each operation
 * uses one timestamp throughout.
 */
#include "library/bookmarks/trash.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "db/wide_cache.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "values/id_text.hpp"
#include "values/timestamp.hpp"

#include <fmt/format.h>

namespace tessalytack::library {
namespace {

// Every scope's own condition on ?1, after the trash test that keeps live bookmarks out.
struct ScopeCondition {
  std::string_view condition;
  db::Value parameter;
};

// The visitor has one overload for each kind of scope, so a kind added to the variant without its
// own condition here does not compile.
ScopeCondition condition_of(const PurgeScope& scope) {
  struct Visitor {
    ScopeCondition operator()(const PurgeOne& one) const { return {"id = ?1", db::Value{one.id}}; }
    ScopeCondition operator()(const PurgeIds& list) const {
      return {"id IN (SELECT value FROM json_each(?1))", db::Value{values::ids_to_json(list.ids)}};
    }
    ScopeCondition operator()(const PurgeTrashedBefore& before) const {
      // The bound is inclusive: a bookmark trashed exactly at the given time is purged too.
      return {"deleted_at <= ?1", db::Value{before.time}};
    }
    // The condition still names ?1 although nothing is being selected by it, so the statements can
    // bind their parameters in the same way for every scope.
    ScopeCondition operator()(const PurgeAll&) const { return {"?1 IS NULL", db::Value{}}; }
  };
  return std::visit(Visitor{}, scope);
}

} // namespace

std::expected<records::Bookmark, db::DbError> trash_bookmark_row(db::Connection& connection, std::int64_t id) {
  return trash_bookmark_row(connection, id, values::now_timestamp());
}

std::expected<records::Bookmark, db::DbError> trash_bookmark_row(db::Connection& connection, std::int64_t id,
                                                                 std::string_view now) {
  // Trashing a bookmark twice changes nothing the second time: the first deletion time and the
  // revision stay, and the caller still gets the row as it is.
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET deleted_at=?1, updated_at=?1, revision=revision+1 "
                  "WHERE id=?2 AND deleted_at IS NULL",
                  now, id));
  return bookmark_by_id(connection, id);
}

std::expected<records::Bookmark, db::DbError> restore_bookmark_row(db::Connection& connection, std::int64_t id,
                                                                   ToInbox to_inbox) {
  return restore_bookmark_row(connection, id, to_inbox, values::now_timestamp());
}

std::expected<records::Bookmark, db::DbError> restore_bookmark_row(db::Connection& connection, std::int64_t id,
                                                                   ToInbox to_inbox, std::string_view now) {
  // A live bookmark is left untouched, even its `triaged_at` when the inbox is asked for. For a
  // trashed one, `triaged_at` is cleared only on ToInbox::Yes and otherwise keeps its value.
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET deleted_at=NULL, updated_at=?1, revision=revision+1, "
                  "triaged_at=CASE WHEN ?3 THEN NULL ELSE triaged_at END "
                  "WHERE id=?2 AND deleted_at IS NOT NULL",
                  now, id, to_inbox == ToInbox::Yes));
  return bookmark_by_id(connection, id);
}

std::expected<std::vector<PurgedBookmark>, db::DbError>
purge_bookmarks(db::Connection& connection, const PurgeScope& scope, library_db::CommitEffects& effects) {
  return purge_bookmarks(connection, scope, effects, values::now_timestamp());
}

std::expected<std::vector<PurgedBookmark>, db::DbError> purge_bookmarks(db::Connection& connection,
                                                                        const PurgeScope& scope,
                                                                        library_db::CommitEffects& effects,
                                                                        std::string_view now) {
  const ScopeCondition scoped = condition_of(scope);
  // The three statements share one condition, so the list answered, the tombstones and the
  // deleted rows are the same bookmarks.
  const std::string condition = fmt::format("deleted_at IS NOT NULL AND {}", scoped.condition);
  // Declared before the transaction, so it is destroyed after it.
  const db::WideCache wide = TRY(db::WideCache::open(connection));
  // Immediate takes the write lock at once, so no other connection can change the rows between the
  // list and the delete.
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // Ids and revisions are read first, as the delete leaves nothing to read them from.
  auto purged = TRY(db::query_rows(
      connection, fmt::format("SELECT id, revision FROM bookmarks WHERE {}", condition),
      [](const db::Row& row) -> std::expected<PurgedBookmark, db::DbError> {
        return PurgedBookmark{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1))};
      },
      scoped.parameter));
  // The tombstone copies the time of trashing from the row, so it has to be written before the
  // delete; `now` becomes the time of purging. OR REPLACE lets a conflicting older tombstone give
  // way instead of failing the purge.
  TRY(db::execute(connection,
                  fmt::format("INSERT OR REPLACE INTO tombstones (uid, kind, deleted_at, purged_at)\n"
                              "         SELECT uid, 'bookmark', deleted_at, ?2 FROM bookmarks WHERE {}",
                              condition),
                  scoped.parameter, now));
  // The delete trigger takes each bookmark's texts out of the search index as it goes: the index
  // reads its texts from the rows, so it must be told them before they are gone.
  TRY(db::execute(connection, fmt::format("DELETE FROM bookmarks WHERE {}", condition), scoped.parameter));
  TRY(transaction.commit());
  // The effects run only after a successful commit, since a failed one returns above, and are not
  // called for an empty purge.
  std::vector<std::int64_t> ids;
  ids.reserve(purged.size());
  for (const auto& bookmark : purged)
    ids.push_back(bookmark.id);
  if (!ids.empty())
    effects.bookmarks_purged(connection, ids);
  return purged;
}

std::expected<PurgedBookmark, TrashError> delete_forever(db::Connection& connection, std::int64_t id,
                                                         library_db::CommitEffects& effects) {
  return delete_forever(connection, id, effects, values::now_timestamp());
}

std::expected<PurgedBookmark, TrashError> delete_forever(db::Connection& connection, std::int64_t id,
                                                         library_db::CommitEffects& effects, std::string_view now) {
  const auto purged = TRY(purge_bookmarks(connection, PurgeOne{id}, effects, now));
  // The purge condition includes the trash test, so a live bookmark and an unknown id both end
  // here.
  if (purged.empty())
    return std::unexpected(TrashErrorKind::NotInTrash);
  return purged.front();
}

} // namespace tessalytack::library
