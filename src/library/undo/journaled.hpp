// The operations that the person can take back, each run with the undo journal: the bookmarks
// are read before, the operation runs, and what changed becomes one journal entry. Blocking pool
// only, with the connection lock and then the journal lock held throughout, so the recorded
// before-values are exactly what the operation changed.
#pragma once

#include "db/connection.hpp"
#include "db/statement.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/journal/undo_fields.hpp"
#include "library/journal/undo_journal.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <bitset>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessalytack::library {

// The columns a snapshot is read from, in the order snapshot_from_row takes them.
inline constexpr std::string_view kSnapshotColumns =
    "collection_id, url, title, created_at, notes, triaged_at, deleted_at, reading_at, read_at, reading_progress, "
    "is_favorite";

// A snapshot without its tags, from kSnapshotColumns read from column `first` on.
[[nodiscard]] std::expected<BookmarkSnapshot, db::DbError> snapshot_from_row(const db::Row& row, int first);

// The snapshots of the bookmarks among the ids, as snapshot_of would take them from the whole
// bookmarks, read with one statement for the rows and one for their tags.
[[nodiscard]] std::expected<SnapshotsById, db::DbError> snapshots_by_ids(db::Connection& connection,
                                                                         std::span<const std::int64_t> ids);

// Which parts of a snapshot a read fills: the kRecordedFields by place, and the tags.
struct SnapshotParts {
  std::bitset<std::size(kRecordedFields)> fields;
  bool tags = false;
};

// The place in kRecordedFields of the field kept in `column`, which must be one of them.
[[nodiscard]] std::size_t field_place(std::string_view column);

// kSnapshotColumns with each field the parts leave out read as the empty value of its type.
[[nodiscard]] std::string snapshot_columns(const SnapshotParts& parts);

// Copies the parts' fields (not the tags) from one snapshot into the other.
void copy_fields(BookmarkSnapshot& into, const BookmarkSnapshot& from, const SnapshotParts& parts);

// As above, with only the given parts read; every other field keeps its empty value (an empty
// text, none, 0) and the tags stay empty. Whoever compares only what an entry changed needs no
// more, and a large entry then skips the texts and the tag read it would not look at.
[[nodiscard]] std::expected<SnapshotsById, db::DbError>
snapshots_by_ids(db::Connection& connection, std::span<const std::int64_t> ids, const SnapshotParts& parts);

// Records, in the bookmarks' order, each one read before whose snapshot now differs, as one entry;
// answers its number, or none when nothing recorded changed. The snapshots read before move into
// the entry.
std::optional<std::int64_t> journal_differences(UndoJournal& journal, records::UndoAction action, SnapshotsById before,
                                                std::span<const records::Bookmark> after);

struct Journaled {
  // Every bookmark the operation answered, changed or not.
  std::vector<records::Bookmark> bookmarks;
  std::optional<std::int64_t> command;
};

[[nodiscard]] std::expected<Journaled, db::DbError> journaled_update(UndoJournal& journal, db::Connection& connection,
                                                                     records::UndoAction action, std::int64_t id,
                                                                     const records::BookmarkPatch& patch);

[[nodiscard]] std::expected<Journaled, db::DbError> journaled_trash(UndoJournal& journal, db::Connection& connection,
                                                                    std::int64_t id);

// Restores into the library as it was, not into the inbox.
[[nodiscard]] std::expected<Journaled, db::DbError> journaled_restore(UndoJournal& journal, db::Connection& connection,
                                                                      std::int64_t id);

struct JournaledBulk {
  Journaled journaled;
  std::int64_t count = 0;
  // For a new collection only.
  std::optional<records::Collection> collection;
};

// A new collection runs bulk_new_collection; every other kind bulk_change_in_transaction.
[[nodiscard]] std::expected<JournaledBulk, db::DbError>
journaled_bulk_update(UndoJournal& journal, db::Connection& connection, records::UndoAction action,
                      std::span<const std::int64_t> ids, const records::BulkChange& change);

} // namespace tessalytack::library
