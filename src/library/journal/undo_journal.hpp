// The undo journal: the recent changes to bookmarks that the person can take back, oldest first,
// each with the fields of every bookmark it changed as they were before and after. Held in memory
// only, beside the library connection behind a lock of its own, taken after the connection lock.
// Used by the holder of that lock.
#pragma once

#include "records/edits.hpp"
#include "records/library.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::library {

// The part of a bookmark that an undo can put back. url_key and domain are not kept: they follow
// from url.
struct BookmarkSnapshot {
  std::optional<std::int64_t> collection_id;
  std::string url;
  std::string title;
  // Sorted by bytes, so snapshots compare equal whatever order the tags were read in.
  std::vector<std::string> tags;
  std::string created_at;
  std::optional<std::string> notes;
  std::optional<std::string> triaged_at;
  std::optional<std::string> deleted_at;
  std::optional<std::string> reading_at;
  std::optional<std::string> read_at;
  double reading_progress = 0;
  bool is_favorite = false;
};

[[nodiscard]] BookmarkSnapshot snapshot_of(const records::Bookmark& bookmark);

// Field by field; the progress by its exact bits.
[[nodiscard]] bool same_snapshot(const BookmarkSnapshot& a, const BookmarkSnapshot& b);

struct JournalChange {
  std::int64_t id = 0;
  BookmarkSnapshot before;
  BookmarkSnapshot after;
};

struct JournalEntry {
  std::int64_t number = 0;
  records::UndoAction action = records::UndoAction::keep;
  // Never empty.
  std::vector<JournalChange> changes;
};

class UndoJournal {
public:
  static constexpr std::size_t kMaxEntries = 100;
  static constexpr std::size_t kMaxChanges = 50'000;

  // Appends the entry under the next number and drops the oldest entries beyond the limits; the
  // newest entry is always kept, however many changes it holds.
  std::int64_t append(records::UndoAction action, std::vector<JournalChange> changes);

  // The entry with that number, or the newest one when none is given; null when there is none.
  [[nodiscard]] const JournalEntry* find(std::optional<std::int64_t> number) const;
  void remove(std::int64_t number);

  // Forgets every entry. Entries name bookmarks by id only, so they are worthless, and harmful,
  // once the library file is another one. The counter runs on, so that a number the interface
  // still holds can never name an entry of the new file.
  void clear();

  [[nodiscard]] const std::deque<JournalEntry>& entries() const { return entries_; }
  // The number the last entry took; 0 before the first.
  [[nodiscard]] std::int64_t counter() const { return counter_; }

private:
  std::deque<JournalEntry> entries_;
  std::int64_t counter_ = 0;
  std::size_t change_count_ = 0;
};

// Appends a new entry made of `action` and the non-empty `changes`; answers its number.
std::int64_t journal_row_changes(UndoJournal& journal, records::UndoAction action, std::vector<JournalChange> changes);

} // namespace tessalytack::library
