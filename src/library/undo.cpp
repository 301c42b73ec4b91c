/*
 * Undoes one journaled command by writing back the bookmark fields recorded before it, provided
 * nothing the command wrote has changed since. undo_command finds the entry, undo_entry works
 * through it in one transaction, and the entry then leaves the journal. Each change of the entry
 * must pass check_change before put_back writes the first one, so a refusal leaves the bookmarks
 * untouched. Both steps walk the same kFields table; tags are handled beside it, since they are
 * written through set_bookmark_tags and not as a column.
 */
#include "library/undo.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "dedupe/url_key.hpp"
#include "library/bookmark_reads.hpp"
#include "library/bookmark_tags.hpp"
#include "library/journaled.hpp"
#include "metadata/domain.hpp"
#include "values/timestamp.hpp"

#include <bit>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessalytack::library {
namespace {

using records::UndoAction;

// One recorded field: its column, whether two snapshots differ in it, and its value for SQL.
struct FieldOf {
  // Goes into the UPDATE text as it stands, so it must be the exact column name; put_back also
  // recognises url by it.
  std::string_view column;
  // Asked about (before, after) to learn what the command changed, and about (now, after) to learn
  // what has changed since.
  bool (*differs)(const BookmarkSnapshot&, const BookmarkSnapshot&);
  db::Value (*value)(const BookmarkSnapshot&);
};

// A field that held nothing, such as the deleted_at of a bookmark outside the trash, becomes the
// default Value rather than an empty text.
template <class T> db::Value sql_value(const std::optional<T>& value) {
  return value ? db::Value{*value} : db::Value{};
}

// The columns put back, in the order they are set. url comes first: url_key and domain go with it.
constexpr FieldOf kFields[] = {
    {"url", [](auto& a, auto& b) { return a.url != b.url; }, [](auto& s) { return db::Value{s.url}; }},
    {"title", [](auto& a, auto& b) { return a.title != b.title; }, [](auto& s) { return db::Value{s.title}; }},
    {"notes", [](auto& a, auto& b) { return a.notes != b.notes; }, [](auto& s) { return sql_value(s.notes); }},
    {"is_favorite", [](auto& a, auto& b) { return a.is_favorite != b.is_favorite; },
     [](auto& s) { return db::Value{std::int64_t{s.is_favorite}}; }},
    {"collection_id", [](auto& a, auto& b) { return a.collection_id != b.collection_id; },
     [](auto& s) { return sql_value(s.collection_id); }},
    {"triaged_at", [](auto& a, auto& b) { return a.triaged_at != b.triaged_at; },
     [](auto& s) { return sql_value(s.triaged_at); }},
    {"deleted_at", [](auto& a, auto& b) { return a.deleted_at != b.deleted_at; },
     [](auto& s) { return sql_value(s.deleted_at); }},
    {"created_at", [](auto& a, auto& b) { return a.created_at != b.created_at; },
     [](auto& s) { return db::Value{s.created_at}; }},
    {"reading_at", [](auto& a, auto& b) { return a.reading_at != b.reading_at; },
     [](auto& s) { return sql_value(s.reading_at); }},
    {"read_at", [](auto& a, auto& b) { return a.read_at != b.read_at; }, [](auto& s) { return sql_value(s.read_at); }},
    {"reading_progress",
     [](auto& a, auto& b) {
       // Compared bit for bit: with a plain != a NaN would differ from itself and look like a
       // change, while 0.0 and -0.0 would pass as equal.
       return std::bit_cast<std::uint64_t>(a.reading_progress) != std::bit_cast<std::uint64_t>(b.reading_progress);
     },
     [](auto& s) { return db::Value{s.reading_progress}; }},
};

// Vectors compare in order, so the same names in another order would count as a difference;
// snapshots_by_ids sorts the names it reads for this reason.
bool tags_differ(const BookmarkSnapshot& a, const BookmarkSnapshot& b) { return a.tags != b.tags; }

// What stops the undo of one change, if anything.
std::expected<std::optional<records::UndoOutcome>, db::DbError> check_change(db::Connection& connection,
                                                                             UndoAction action,
                                                                             const JournalChange& change,
                                                                             const BookmarkSnapshot* present) {
  // The bookmark has no row any more, so the title to report can only come from the recorded
  // state.
  if (present == nullptr)
    return records::UndoGone{action, change.after.title};
  const BookmarkSnapshot& now = *present;
  // A field has moved on only if the command changed it and it no longer holds what the command
  // left. If the command renamed A to B, a title of C now stops the undo, but notes edited since
  // do not, because put_back will not write them.
  bool moved_on = tags_differ(change.before, change.after) && tags_differ(now, change.after);
  for (const auto& field : kFields)
    moved_on = moved_on || (field.differs(change.before, change.after) && field.differs(now, change.after));
  if (moved_on)
    return records::UndoConflict{action, present->title};
  // Asked only when the undo would change the address: another bookmark may have taken the old one
  // meanwhile. The id<>?2 keeps the bookmark itself from counting.
  if (change.before.url != change.after.url &&
      TRY(db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE url=?1 AND id<>?2)",
                                change.before.url, change.id)))
    return records::UndoConflict{action, present->title};
  // The former collection may have been deleted since. A bookmark that was in no collection needs
  // no lookup.
  if (change.before.collection_id && change.after.collection_id != change.before.collection_id &&
      !TRY(db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM collections WHERE id=?1)",
                                 *change.before.collection_id)))
    return records::UndoNoCollection{action, present->title};
  return std::nullopt;
}

// Sets only the fields the change altered, so later edits of other fields survive. If title and
// is_favorite differ, the text is "UPDATE bookmarks SET title=?, is_favorite=?, updated_at=?,
// revision=revision+1 WHERE id=?" with four values. Each placeholder added to the text needs its
// value pushed in the same order.
std::expected<void, db::DbError> put_back(db::Connection& connection, const JournalChange& change,
                                          const std::string& now) {
  std::string sql = "UPDATE bookmarks SET ";
  std::vector<db::Value> values;
  for (const auto& field : kFields) {
    if (!field.differs(change.before, change.after))
      continue;
    sql += field.column;
    sql += "=?, ";
    values.push_back(field.value(change.before));
    // Both columns are derived from the address, so they are worked out again from the old one;
    // otherwise they would still describe the address being undone.
    if (field.column == "url") {
      sql += "url_key=?, domain=?, ";
      values.push_back(sql_value(dedupe::url_key(change.before.url)));
      values.push_back(db::Value{metadata::domain_of_url(change.before.url)});
    }
  }
  // This tail always follows the last ", ", so the statement is complete even when only tags
  // differ and the loop added no column. The revision goes up, not back: an undo is a new write.
  sql += "updated_at=?, revision=revision+1 WHERE id=?";
  values.push_back(db::Value{now});
  values.push_back(db::Value{change.id});
  // Changes of one entry mostly set the same columns: the statement is prepared once for them all.
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  // SQL parameters count from 1, the vector from 0.
  for (std::size_t i = 0; i < values.size(); ++i)
    TRY(statement->bind(static_cast<int>(i + 1), values[i]));
  TRY(statement->run());
  if (tags_differ(change.before, change.after))
    TRY(set_bookmark_tags(connection, change.id, change.before.tags, now));
  return {};
}

std::vector<std::int64_t> ids_of(const JournalEntry& entry) {
  std::vector<std::int64_t> ids;
  ids.reserve(entry.changes.size());
  for (const auto& change : entry.changes)
    ids.push_back(change.id);
  return ids;
}

// The whole undo of one entry; the entry is still in the journal.
std::expected<records::UndoOutcome, db::DbError> undo_entry(db::Connection& connection, const JournalEntry& entry) {
  // Deferred takes no write lock until the first UPDATE, so an undo that is refused only reads.
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Deferred));
  const std::vector<std::int64_t> ids = ids_of(entry);
  // Ids without a row are absent from the map, which is how check_change comes to get a null
  // pointer.
  const SnapshotsById present = TRY(snapshots_by_ids(connection, ids));
  for (const auto& change : entry.changes) {
    const auto found = present.find(change.id);
    auto stop = TRY(check_change(connection, entry.action, change, found == present.end() ? nullptr : &found->second));
    if (stop)
      return *stop;
  }
  // Taken once, so every bookmark of the entry gets the same updated_at.
  const std::string now = values::now_timestamp();
  for (const auto& change : entry.changes)
    TRY(put_back(connection, change, now));
  // Read before the commit, so a failure here returns without committing, and the answer shows the
  // rows as this undo wrote them.
  std::vector<records::Bookmark> after = TRY(bookmarks_by_ids(connection, ids));
  TRY(transaction.commit());
  // Maps ids to places in the read, so that the answer follows the order of the entry whatever
  // order the rows came in.
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i)
    position.emplace(after[i].id, i);
  records::UndoUndone undone{.action = entry.action, .bookmarks = {}};
  undone.bookmarks.reserve(ids.size());
  for (const std::int64_t id : ids)
    if (const auto found = position.find(id); found != position.end())
      undone.bookmarks.push_back(std::move(after[found->second]));
  return undone;
}

} // namespace

std::expected<records::UndoOutcome, db::DbError> undo_command(UndoJournal& journal, db::Connection& connection,
                                                              std::optional<std::int64_t> number) {
  const JournalEntry* entry = journal.find(number);
  if (entry == nullptr)
    return records::UndoNothing{};
  // When no number was given, this is how the entry that was found is named for removal.
  const std::int64_t found = entry->number;
  records::UndoOutcome outcome = TRY(undo_entry(connection, *entry));
  // Reached for every outcome, so a refusal such as UndoConflict uses the entry up just as a
  // success does. A database error returns above and leaves the entry in the journal.
  journal.remove(found);
  return outcome;
}

} // namespace tessalytack::library
