#include "library/undo/undo.hpp"

#include "base/try.hpp"
#include "db/index_rebuild.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/change_room.hpp"
#include "library/journal/undo_fields.hpp"
#include "library/search/search_index.hpp"
#include "library/undo/journaled.hpp"
#include "library/undo/undo_put_back.hpp"
#include "values/id_text.hpp"
#include "values/timestamp.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessalytack::library {
namespace {

using records::UndoAction;

// The collections an entry's changes took bookmarks out of that still exist, read for all of its
// changes at once when the first check needs them: a move of ten thousand bookmarks out of a few
// hundred collections would otherwise ask once per bookmark.
class EarlierCollections {
public:
  explicit EarlierCollections(const JournalEntry& entry) : entry_(entry) {}

  [[nodiscard]] std::expected<bool, db::DbError> exists(db::Connection& connection, std::int64_t id) {
    if (!existing_) {
      std::vector<std::int64_t> earlier;
      for (const auto& change : entry_.changes)
        if (left_collection(change))
          earlier.push_back(*change.before.collection_id);
      const std::vector<std::int64_t> found =
          TRY(db::query_rows(connection, "SELECT id FROM collections WHERE id IN (SELECT value FROM json_each(?1))",
                             db::column<std::int64_t>(0), values::ids_to_json(earlier)));
      existing_.emplace(found.begin(), found.end());
    }
    return existing_->contains(id);
  }

  static bool left_collection(const JournalChange& change) {
    return change.before.collection_id && change.after.collection_id != change.before.collection_id;
  }

private:
  const JournalEntry& entry_;
  std::optional<std::unordered_set<std::int64_t>> existing_;
};

// The title a stop names the bookmark by, read only for a stop: the checks of ten thousand
// bookmarks need none of their titles otherwise.
std::expected<std::string, db::DbError> present_title(db::Connection& connection, std::int64_t id) {
  return db::query_value<std::string>(connection, "SELECT title FROM bookmarks WHERE id = ?1", id);
}

// What stops the undo of one change, if anything.
std::expected<std::optional<records::UndoOutcome>, db::DbError>
check_change(db::Connection& connection, UndoAction action, const JournalChange& change,
             const BookmarkSnapshot* present, EarlierCollections& collections) {
  if (present == nullptr)
    return records::UndoGone{action, change.after.title};
  const BookmarkSnapshot& now = *present;
  bool moved_on = tags_differ(change.before, change.after) && tags_differ(now, change.after);
  for (const auto& field : kRecordedFields)
    moved_on = moved_on || (field.differs(change.before, change.after) && field.differs(now, change.after));
  if (moved_on)
    return records::UndoConflict{action, TRY(present_title(connection, change.id))};
  if (address_differs(change) &&
      TRY(db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url=?1 AND id<>?2)",
                                change.before.url, change.id)))
    return records::UndoConflict{action, TRY(present_title(connection, change.id))};
  if (EarlierCollections::left_collection(change) && !TRY(collections.exists(connection, *change.before.collection_id)))
    return records::UndoNoCollection{action, TRY(present_title(connection, change.id))};
  return std::nullopt;
}

// The entry's bookmarks as they are now, as far as the checks compare them. When some change
// touched the tags, the tags are read too, and kept besides in the order a read of the bookmarks
// gives them: the bookmarks whose tags the undo leaves alone are answered with these.
struct Present {
  SnapshotsById snapshots;
  std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>> tags;
};

std::expected<Present, db::DbError> read_present(db::Connection& connection, std::span<const std::int64_t> ids,
                                                 const SnapshotParts& changed) {
  SnapshotParts rows = changed;
  rows.tags = false;
  Present present{.snapshots = TRY(snapshots_by_ids(connection, ids, rows)), .tags = std::nullopt};
  if (!changed.tags || present.snapshots.empty())
    return present;
  auto& tags = present.tags.emplace();
  tags.reserve(present.snapshots.size());
  for (auto& link : TRY(tag_links(connection, ids)))
    tags[link.bookmark_id].push_back(std::move(link.name));
  for (auto& [id, snapshot] : present.snapshots)
    if (const auto found = tags.find(id); found != tags.end()) {
      snapshot.tags = found->second;
      std::ranges::sort(snapshot.tags);
    }
  return present;
}

std::vector<std::int64_t> ids_of(const JournalEntry& entry) {
  std::vector<std::int64_t> ids;
  ids.reserve(entry.changes.size());
  for (const auto& change : entry.changes)
    ids.push_back(change.id);
  return ids;
}

// The recorded fields that some change of the entry changed, and whether some changed the tags.
SnapshotParts changed_parts(const JournalEntry& entry) {
  SnapshotParts changed;
  for (const auto& change : entry.changes) {
    changed.tags = changed.tags || tags_differ(change.before, change.after);
    for (std::size_t field = 0; field < std::size(kRecordedFields); ++field)
      if (!changed.fields.test(field) && kRecordedFields[field].differs(change.before, change.after))
        changed.fields.set(field);
  }
  return changed;
}

// The bookmark columns the put-backs of an entry write: the recorded fields it changed, the
// columns derived from them (the address's key and domain, the sort keys kept by the schema's
// triggers), and the stamp of every write.
std::vector<std::string_view> written_columns(const SnapshotParts& changed) {
  std::vector<std::string_view> columns{"updated_at", "revision"};
  for (std::size_t field = 0; field < std::size(kRecordedFields); ++field) {
    if (!changed.fields.test(field))
      continue;
    const std::string_view column = kRecordedFields[field].column;
    columns.push_back(column);
    if (column == "url")
      columns.insert(columns.end(), {"url_key", "domain", "site_key"});
    else if (column == "title")
      columns.push_back("title_key");
  }
  return columns;
}

// The bookmarks sorted by id; each is moved once, however far from its place it was written.
std::vector<records::Bookmark> in_id_order(std::vector<records::Bookmark> bookmarks) {
  if (std::ranges::is_sorted(bookmarks, {}, &records::Bookmark::id))
    return bookmarks;
  std::vector<std::size_t> order(bookmarks.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    order[i] = i;
  std::ranges::sort(order, {}, [&](std::size_t i) { return bookmarks[i].id; });
  std::vector<records::Bookmark> sorted;
  sorted.reserve(bookmarks.size());
  for (const std::size_t i : order)
    sorted.push_back(std::move(bookmarks[i]));
  return sorted;
}

// The whole undo of one entry; the entry is still in the journal.
std::expected<records::UndoOutcome, db::DbError> undo_entry(db::Connection& connection, const JournalEntry& entry) {
  const ChangeRoom room = TRY(ChangeRoom::open(connection, entry.changes.size()));
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::vector<std::int64_t> ids = ids_of(entry);
  // The checks compare only what the entry changed.
  const SnapshotParts changed = changed_parts(entry);
  Present present = TRY(read_present(connection, ids, changed));
  EarlierCollections collections(entry);
  for (const auto& change : entry.changes) {
    const auto found = present.snapshots.find(change.id);
    auto stop = TRY(check_change(connection, entry.action, change,
                                 found == present.snapshots.end() ? nullptr : &found->second, collections));
    if (stop)
      return *stop;
  }
  const std::vector<std::string_view> columns = written_columns(changed);
  // The sort keys follow the title and the domain only.
  const SortKeys keys =
      std::ranges::any_of(columns,
                          [](std::string_view column) { return column == "title_key" || column == "site_key"; })
          ? SortKeys::Refresh
          : SortKeys::Keep;
  std::vector<records::Bookmark> written;
  std::optional<std::unordered_map<std::int64_t, std::vector<std::string>>> tags_put_back;
  TRY(db::with_indexes_rebuilt(connection, "bookmarks", columns, std::ssize(entry.changes),
                               [&]() -> std::expected<void, db::DbError> {
                                 // Put back row by row, each write of a text would index its
                                 // bookmark again; paused, each is indexed once.
                                 IndexPauseGuard pause = TRY(pause_indexing(connection));
                                 PutBacks put_backs(connection, values::now_timestamp());
                                 put_backs.written().reserve(entry.changes.size());
                                 for (const auto& change : entry.changes)
                                   TRY(put_backs.add(change));
                                 TRY(put_backs.finish());
                                 written = std::move(put_backs.written());
                                 tags_put_back = std::move(put_backs.tags_put_back());
                                 return reindex_skipped(pause, keys);
                               }));
  // In id order, as a read by ids answers them.
  std::vector<records::Bookmark> after;
  if (keys == SortKeys::Keep) {
    // The writes answered every bookmark as it is now, all but its tags; only a refresh of the
    // sort keys writes the rows again afterwards.
    after = in_id_order(std::move(written));
    // The tags as the checks found them, or as they were put back: both are what a read would
    // give now.
    if (present.tags && tags_put_back)
      for (records::Bookmark& bookmark : after) {
        auto& tags = bookmark.tags.emplace();
        if (const auto put_back = tags_put_back->find(bookmark.id); put_back != tags_put_back->end())
          tags = std::move(put_back->second);
        else if (const auto found = present.tags->find(bookmark.id); found != present.tags->end())
          tags = std::move(found->second);
      }
    else
      TRY(tags_of_bookmarks(connection, after));
  } else {
    after = TRY(bookmarks_by_ids(connection, ids));
  }
  TRY(transaction.commit());
  // Id order is already the entry's order for a bulk change.
  if (std::ranges::equal(after, ids, {}, &records::Bookmark::id))
    return records::UndoUndone{.action = entry.action, .bookmarks = std::move(after)};
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    position.emplace(after[i].id, i);
  records::UndoUndone undone{.action = entry.action, .bookmarks = {}};
  undone.bookmarks.reserve(ids.size());
  // Where each bookmark was answered first: one that the entry names twice is answered twice.
  std::unordered_map<std::int64_t, std::size_t> answered;
  for (const std::int64_t id : ids) {
    if (const auto again = answered.find(id); again != answered.end()) {
      const records::Bookmark first = undone.bookmarks[again->second];
      undone.bookmarks.push_back(first);
    } else if (const auto found = position.find(id); found != position.end()) {
      answered.emplace(id, undone.bookmarks.size());
      undone.bookmarks.push_back(std::move(after[found->second]));
    }
  }
  return undone;
}

} // namespace

std::expected<records::UndoOutcome, db::DbError> undo_command(UndoJournal& journal, db::Connection& connection,
                                                              std::optional<std::int64_t> number) {
  const JournalEntry* entry = journal.find(number);
  if (entry == nullptr)
    return records::UndoNothing{};
  const std::int64_t found = entry->number;
  records::UndoOutcome outcome = TRY(undo_entry(connection, *entry));
  journal.remove(found);
  return outcome;
}

} // namespace tessalytack::library
