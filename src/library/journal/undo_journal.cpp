/*
 * Keeps a bounded list of bookmark changes and builds the snapshots they consist of. New entries
 * join at the back and the limits trim from the front, so entries_ stays in number order.
 * change_count_ is the sum of the changes in entries_, so whatever adds or drops an entry must
 * adjust it too.
 */
#include "library/journal/undo_journal.hpp"

#include "library/journal/undo_fields.hpp"

#include <algorithm>
#include <utility>

namespace tessalytack::library {

BookmarkSnapshot snapshot_of(const records::Bookmark& bookmark) {
  BookmarkSnapshot snapshot{
      .collection_id = bookmark.collection_id,
      .url = bookmark.url,
      .title = bookmark.title,
      .tags = bookmark.tags.value_or(std::vector<std::string>{}),
      .created_at = bookmark.created_at,
      .notes = bookmark.notes,
      .triaged_at = bookmark.triaged_at,
      .deleted_at = bookmark.deleted_at,
      .reading_at = bookmark.reading_at,
      .read_at = bookmark.read_at,
      .reading_progress = bookmark.reading_progress,
      .is_favorite = bookmark.is_favorite,
  };
  // Tags are compared as whole vectors, so without sorting a mere change of order would count as a
  // difference.
  std::ranges::sort(snapshot.tags);
  return snapshot;
}

bool same_snapshot(const BookmarkSnapshot& a, const BookmarkSnapshot& b) {
  return !tags_differ(a, b) &&
         std::ranges::none_of(kRecordedFields, [&](const RecordedField& field) { return field.differs(a, b); });
}

std::int64_t UndoJournal::append(records::UndoAction action, std::vector<JournalChange> changes) {
  const std::int64_t number = ++counter_;
  change_count_ += changes.size();
  entries_.push_back(JournalEntry{.number = number, .action = action, .changes = std::move(changes)});
  // An append adds one entry, so dropping one is enough: 101 become 100.
  if (entries_.size() > kMaxEntries) {
    change_count_ -= entries_.front().changes.size();
    entries_.pop_front();
  }
  // Entries of 30,000, 15,000 and a new 10,000 changes make 55,000; dropping the oldest leaves
  // 25,000.
  while (change_count_ > kMaxChanges && entries_.size() > 1) {
    change_count_ -= entries_.front().changes.size();
    entries_.pop_front();
  }
  return number;
}

// The pointer leads into entries_, so use it before the journal next changes.
const JournalEntry* UndoJournal::find(std::optional<std::int64_t> number) const {
  if (!number)
    return entries_.empty() ? nullptr : &entries_.back();
  const auto found = std::ranges::find(entries_, *number, &JournalEntry::number);
  return found == entries_.end() ? nullptr : &*found;
}

void UndoJournal::remove(std::int64_t number) {
  const auto found = std::ranges::find(entries_, number, &JournalEntry::number);
  if (found == entries_.end())
    return;
  // Subtract before erasing, as found is invalid afterwards.
  change_count_ -= found->changes.size();
  entries_.erase(found);
}

void UndoJournal::clear() {
  entries_.clear();
  change_count_ = 0;
}

std::int64_t journal_row_changes(UndoJournal& journal, records::UndoAction action, std::vector<JournalChange> changes) {
  return journal.append(action, std::move(changes));
}

} // namespace tessalytack::library
