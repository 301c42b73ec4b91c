// One change applied to many bookmarks at once. Only bookmarks the change makes a difference to
// are written, each with updated_at and revision moved in the same statement; the number of
// statements does not grow with the number of ids. Blocking pool only, with the connection lock
// held.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessalytack::library {

using SnapshotsById = std::unordered_map<std::int64_t, BookmarkSnapshot>;

struct BulkOutcome {
  // The given ids that name a bookmark in the state the change works on (in the trash for a
  // restore, outside it for every other kind), each counted once.
  std::int64_t count = 0;
  // The bookmarks written, as they are now.
  std::vector<records::Bookmark> changed;
};

// The answer of bulk_update.
struct BulkUpdateResult {
  std::uint32_t count = 0;
  std::uint32_t changed = 0;
  std::optional<std::int64_t> command;
  std::optional<records::Collection> collection;
};

constexpr auto json_form(std::type_identity<BulkUpdateResult>) {
  using records::field;
  using R = BulkUpdateResult;
  return records::record<R>("BulkUpdateResult", field("count", &R::count), field("changed", &R::changed),
                            field("command", &R::command), field("collection", &R::collection));
}

enum class BulkRefusal {
  EmptyTag,            // a tag name of white space only
  EmptyCollectionName, // a new collection's name of white space only
};

// The change as it goes on after the checks made before any database work, with the undo action
// that names it. A new collection's name is trimmed; a tag's is left for bulk_change to clean.
struct CheckedBulkChange {
  records::BulkChange change;
  records::UndoAction action = records::UndoAction::keep;
};

[[nodiscard]] std::expected<CheckedBulkChange, BulkRefusal> check_bulk_change(const records::BulkChange& change);

// Runs inside the caller's transaction and opens none. A new collection is no change of rows and
// is refused here: it goes through bulk_new_collection. With `before`, the snapshots of the
// bookmarks written, as they were before, go there (for the journal), taken from the same read
// that picks them.
[[nodiscard]] std::expected<BulkOutcome, db::DbError> bulk_change(db::Connection& connection,
                                                                  std::span<const std::int64_t> ids,
                                                                  const records::BulkChange& change,
                                                                  SnapshotsById* before = nullptr);

// bulk_change in a transaction of its own.
[[nodiscard]] std::expected<BulkOutcome, db::DbError> bulk_change_in_transaction(db::Connection& connection,
                                                                                 std::span<const std::int64_t> ids,
                                                                                 const records::BulkChange& change,
                                                                                 SnapshotsById* before = nullptr);

struct NewCollectionOutcome {
  records::Collection collection;
  BulkOutcome moved;
};

// In one transaction: a new top-level collection, and the bookmarks moved into it. When either
// fails, neither stays.
[[nodiscard]] std::expected<NewCollectionOutcome, db::DbError> bulk_new_collection(db::Connection& connection,
                                                                                   std::span<const std::int64_t> ids,
                                                                                   std::string_view name,
                                                                                   SnapshotsById* before = nullptr);

struct BulkError {
  std::optional<BulkRefusal> refusal; // none: the database failed
  db::DbError database;

  BulkError(BulkRefusal refused) : refusal(refused) {}
  BulkError(db::DbError error) : database(std::move(error)) {}
};

struct BulkUpdated {
  BulkUpdateResult result;
  // For the change events.
  std::vector<records::Bookmark> changed;
};

// The whole bulk change the interface asks for, with the journal lock held after the connection
// lock: the name checks, then the journaled change under its action.
[[nodiscard]] std::expected<BulkUpdated, BulkError> bulk_update(UndoJournal& journal, db::Connection& connection,
                                                                std::span<const std::int64_t> ids,
                                                                const records::BulkChange& change);

} // namespace tessalytack::library
