// Merging duplicate groups: the kept bookmark takes over the notes, favourite mark, collection,
// triage time, creation time and tags of the others, which go to the trash; one transaction for
// the whole request, recorded as one undo journal entry. Blocking pool only, with the connection
// lock and then the journal lock held.
#pragma once

#include "db/connection.hpp"
#include "library/journal/undo_journal.hpp"
#include "library/undo/journaled.hpp"
#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library {

struct KeyedBookmark {
  records::Bookmark bookmark;
  std::string url_key;
};

// A live bookmark with a URL key; a trashed, missing or keyless one fails with the no-row error.
[[nodiscard]] std::expected<KeyedBookmark, db::DbError> group_url_key(db::Connection& connection, std::int64_t id);

// All groups or none, in one transaction of its own. Groups with no others are skipped untested.
// A repeated id anywhere in the request, or an other that is trashed, missing, keyless or keyed
// differently from its main, fails the request with the no-row error and nothing is written.
// Answers each merged main followed by its others (oldest first), as they are now.
[[nodiscard]] std::expected<std::vector<records::Bookmark>, db::DbError>
merge_duplicate_groups(db::Connection& connection, std::span<const records::MergeGroup> groups);

// The merge with the undo journal: the request's bookmarks are read before, and what the merge
// changed becomes one entry under the action `merge`.
[[nodiscard]] std::expected<library::Journaled, db::DbError>
journaled_merge(library::UndoJournal& journal, db::Connection& connection, std::span<const records::MergeGroup> groups);

// The answer of merge_duplicates.
struct MergeResult {
  // Groups of the request whose others are not empty.
  std::uint32_t groups = 0;
  // Answer bookmarks in the trash after the merge.
  std::uint32_t trashed = 0;
  // With exactly one group in the request: its main's title after the merge.
  std::optional<std::string> title;
  std::optional<std::int64_t> command;

  friend bool operator==(const MergeResult&, const MergeResult&) = default;
};

constexpr auto json_form(std::type_identity<MergeResult>) {
  using records::field;
  using R = MergeResult;
  return records::record<R>("MergeResult", field("groups", &R::groups), field("trashed", &R::trashed),
                            field("title", &R::title), field("command", &R::command));
}

struct MergeDone {
  MergeResult result;
  // For the change events, in answer order.
  std::vector<records::Bookmark> bookmarks;
};

// The library side of merge_duplicates: the journaled merge and its answer.
[[nodiscard]] std::expected<MergeDone, db::DbError> merge_duplicates(library::UndoJournal& journal,
                                                                     db::Connection& connection,
                                                                     std::span<const records::MergeGroup> groups);

} // namespace tessalytack::library
