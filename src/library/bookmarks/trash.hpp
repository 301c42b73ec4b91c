// The trash: moving a bookmark into it and back, and deleting trashed bookmarks for good with a
// tombstone each and their offline copies removed. A bookmark is in the trash exactly when its
// deleted_at is set. Blocking pool (or the lifecycle worker), with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "db/refusal_or_db_error.hpp"
#include "library_db/commit_effects.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::library {

// A trashed bookmark answers unchanged; a missing one fails with the no-row error.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> trash_bookmark_row(db::Connection& connection,
                                                                               std::int64_t id);
// The same, stamped `now` (timestamp text) instead of the real-time clock's reading; so are the
// other `now` forms below.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> trash_bookmark_row(db::Connection& connection,
                                                                               std::int64_t id, std::string_view now);

enum class ToInbox { No, Yes };

// A live bookmark answers unchanged; a missing one fails with the no-row error.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> restore_bookmark_row(db::Connection& connection,
                                                                                 std::int64_t id, ToInbox to_inbox);
[[nodiscard]] std::expected<records::Bookmark, db::DbError>
restore_bookmark_row(db::Connection& connection, std::int64_t id, ToInbox to_inbox, std::string_view now);

// Which trashed bookmarks a purge deletes; live ones are never chosen.
struct PurgeOne {
  std::int64_t id = 0;
};
struct PurgeIds {
  std::vector<std::int64_t> ids;
};
// Trashed at or before this timestamp text.
struct PurgeTrashedBefore {
  std::string time;
};
struct PurgeAll {};
using PurgeScope = std::variant<PurgeOne, PurgeIds, PurgeTrashedBefore, PurgeAll>;

// A deleted bookmark with the revision it had just before.
struct PurgedBookmark {
  std::int64_t id = 0;
  std::int64_t revision = 0;

  friend bool operator==(const PurgedBookmark&, const PurgedBookmark&) = default;
};

// In one transaction: lists the chosen bookmarks, writes a tombstone for each (replacing one of
// the same uid) and deletes them; after the commit tells `effects` which went, when any did.
[[nodiscard]] std::expected<std::vector<PurgedBookmark>, db::DbError>
purge_bookmarks(db::Connection& connection, const PurgeScope& scope, library_db::CommitEffects& effects);
[[nodiscard]] std::expected<std::vector<PurgedBookmark>, db::DbError>
purge_bookmarks(db::Connection& connection, const PurgeScope& scope, library_db::CommitEffects& effects,
                std::string_view now);

enum class TrashErrorKind {
  NotInTrash, // no bookmark has the id, or it is live: nothing was deleted
  Database,
};

using TrashError = db::RefusalOrDbError<TrashErrorKind>;

// Deletes one trashed bookmark for good; a live or missing one is refused and stays.
[[nodiscard]] std::expected<PurgedBookmark, TrashError> delete_forever(db::Connection& connection, std::int64_t id,
                                                                       library_db::CommitEffects& effects);
[[nodiscard]] std::expected<PurgedBookmark, TrashError>
delete_forever(db::Connection& connection, std::int64_t id, library_db::CommitEffects& effects, std::string_view now);

} // namespace tessalytack::library
