/*
 * Folds groups of duplicate bookmarks into their mains and makes the result undoable.
 * merge_duplicates calls journaled_merge, which takes snapshots, runs merge_duplicate_groups and
 * passes the differences to the journal. Within the one transaction a group is first checked, then
 * its merged fields are worked out in memory, and only then is the main written and the others
 * trashed. The set of seen ids is shared by the groups of a request, and an error in any group
 * returns before the commit.
 */
#include "library/duplicates/merge.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/trash.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::library {
namespace {

// Every refused request reads as a bookmark that could not be found, so the person gets not_found.
db::DbError refused() { return db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)); }

// What the main's row takes on in the merge. Title and address have no place here, because the
// main keeps its own.
struct MergedFields {
  std::optional<std::string> notes;
  bool favorite = false;
  std::optional<std::int64_t> collection_id;
  std::optional<std::string> triaged_at;
  std::string created_at;
  std::vector<std::string> tags;
};

// The main's fields with the others' taken over, visiting the others oldest first.
MergedFields merged_fields(const records::Bookmark& main, std::span<const records::Bookmark> others) {
  // Starting from the main's values lets them win wherever the others only fill gaps. Notes start
  // unset, since they are joined at the end.
  MergedFields merged{.notes = {},
                      .favorite = main.is_favorite,
                      .collection_id = main.collection_id,
                      .triaged_at = main.triaged_at,
                      .created_at = main.created_at,
                      .tags = main.tags.value_or(std::vector<std::string>{})};
  std::vector<std::string> notes;
  // Gathers distinct notes in visiting order. They are compared after trimming, so notes that
  // differ only in surrounding white space count as one, and blank notes add nothing.
  const auto add_notes = [&](const std::optional<std::string>& text) {
    if (!text)
      return;
    const std::string_view trimmed = values::trim_white_space(*text);
    if (!trimmed.empty() && std::ranges::find(notes, trimmed) == notes.end())
      notes.emplace_back(trimmed);
  };
  // The main goes first, so its notes lead the joined text.
  add_notes(main.notes);
  for (const records::Bookmark& other : others) {
    add_notes(other.notes);
    merged.favorite = merged.favorite || other.is_favorite;
    // Only a gap is filled: the first visited bookmark with a collection supplies it, and later
    // ones find it set. The triage time works the same way.
    if (!merged.collection_id)
      merged.collection_id = other.collection_id;
    if (!merged.triaged_at)
      merged.triaged_at = other.triaged_at;
    // The times are compared as text, so this relies on timestamps whose text order is their time
    // order.
    merged.created_at = std::min(merged.created_at, other.created_at);
    // The main's tags keep their places and new ones follow. The comparison is exact, so tags that
    // differ in case are both passed on.
    for (const std::string& tag : other.tags.value_or(std::vector<std::string>{}))
      if (std::ranges::find(merged.tags, tag) == merged.tags.end())
        merged.tags.push_back(tag);
  }
  // When nothing but blank notes was found, merged.notes stays unset instead of becoming an empty
  // string.
  if (!notes.empty()) {
    std::string joined = notes.front();
    // One blank line separates the parts: main "a" with others "b" and "a" gives "a", a blank
    // line, "b".
    for (std::size_t i = 1; i < notes.size(); ++i)
      joined.append("\n\n").append(notes[i]);
    merged.notes = std::move(joined);
  }
  return merged;
}

// Checks one group against the ids seen so far and writes it; answers its ids in answer order.
std::expected<std::vector<std::int64_t>, db::DbError> merge_group(db::Connection& connection,
                                                                  const records::MergeGroup& group,
                                                                  std::unordered_set<std::int64_t>& seen,
                                                                  const std::string& now) {
  // The main is recorded before its others, so a group that lists its main among its others is
  // refused by the insert in the loop.
  if (!seen.insert(group.main).second)
    return std::unexpected(refused());
  const KeyedBookmark main = TRY(group_url_key(connection, group.main));
  std::vector<records::Bookmark> others;
  others.reserve(group.others.size());
  for (const std::int64_t id : group.others) {
    KeyedBookmark other = TRY(group_url_key(connection, id));
    // Refusing in the middle of the request is fine, because the caller returns without committing
    // what earlier groups wrote.
    if (other.url_key != main.url_key || !seen.insert(id).second)
      return std::unexpected(refused());
    others.push_back(std::move(other.bookmark));
  }
  // This order decides whose collection and triage time fill a gap, how notes and tags line up,
  // and the order of the answer. Being stable, the sort leaves equal times in request order.
  std::ranges::stable_sort(others, {}, &records::Bookmark::created_at);

  const MergedFields merged = merged_fields(main.bookmark, others);
  // now is taken once per request, so the mains of all merged groups get the same updated_at.
  TRY(db::execute(connection,
                  "UPDATE bookmarks SET notes = ?1, is_favorite = ?2, collection_id = ?3, triaged_at = ?4, "
                  "created_at = ?5, updated_at = ?6, revision = revision + 1 WHERE id = ?7",
                  merged.notes, merged.favorite, merged.collection_id, merged.triaged_at, merged.created_at, now,
                  group.main));
  TRY(library::set_bookmark_tags(connection, group.main, merged.tags, now));

  std::vector<std::int64_t> answer{group.main};
  // Trashing follows the sorted order, so the answer's ids may be ordered differently from
  // group.others.
  for (const records::Bookmark& other : others) {
    TRY(library::trash_bookmark_row(connection, other.id));
    answer.push_back(other.id);
  }
  return answer;
}

// The bookmarks in the order of `ids`; ids without a bookmark are left out.
std::vector<records::Bookmark> in_id_order(std::vector<records::Bookmark> bookmarks,
                                           std::span<const std::int64_t> ids) {
  // Maps an id to its position in bookmarks, so the order is restored with one lookup per id.
  std::unordered_map<std::int64_t, std::size_t> at;
  at.reserve(bookmarks.size());
  for (std::size_t i = 0; i < bookmarks.size(); ++i)
    at.emplace(bookmarks[i].id, i);
  std::vector<records::Bookmark> ordered;
  ordered.reserve(bookmarks.size());
  // Bookmarks are moved out, so an id must not occur twice in ids or its second copy would be an
  // emptied one. merge_group's check for repeated ids ensures this.
  for (const std::int64_t id : ids)
    if (const auto found = at.find(id); found != at.end())
      ordered.push_back(std::move(bookmarks[found->second]));
  return ordered;
}

} // namespace

std::expected<KeyedBookmark, db::DbError> group_url_key(db::Connection& connection, std::int64_t id) {
  // The WHERE clause is the check itself: an unsuitable id matches no row, and the query's error
  // leaves through TRY before the bookmark is read.
  std::string key = TRY(db::query_value<std::string>(
      connection, "SELECT url_key FROM bookmarks WHERE id = ?1 AND deleted_at IS NULL AND url_key IS NOT NULL", id));
  records::Bookmark bookmark = TRY(library::bookmark_by_id(connection, id));
  return KeyedBookmark{std::move(bookmark), std::move(key)};
}

std::expected<std::vector<records::Bookmark>, db::DbError>
merge_duplicate_groups(db::Connection& connection, std::span<const records::MergeGroup> groups) {
  // Immediate takes the write lock at the start, so no other connection can write between the
  // checks and the updates.
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  const std::string now = values::now_timestamp();
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> answer_ids;
  for (const records::MergeGroup& group : groups) {
    // A skipped group never reaches seen, so its main may still appear in another group.
    if (group.others.empty())
      continue;
    const std::vector<std::int64_t> ids = TRY(merge_group(connection, group, seen, now));
    answer_ids.insert(answer_ids.end(), ids.begin(), ids.end());
  }
  // Reading before the commit means that a failed read also abandons the merge, rather than
  // reporting an error for one already committed.
  std::vector<records::Bookmark> answer =
      in_id_order(TRY(library::bookmarks_by_ids(connection, answer_ids)), answer_ids);
  TRY(transaction.commit());
  return answer;
}

std::expected<library::Journaled, db::DbError> journaled_merge(library::UndoJournal& journal,
                                                               db::Connection& connection,
                                                               std::span<const records::MergeGroup> groups) {
  // Gathered before the request is checked, so repeated ids and the mains of skipped groups can be
  // among them.
  std::vector<std::int64_t> ids;
  for (const records::MergeGroup& group : groups) {
    ids.push_back(group.main);
    ids.insert(ids.end(), group.others.begin(), group.others.end());
  }
  // Must come before the merge, or the snapshots would already hold the merged fields and no
  // difference would be found.
  library::SnapshotsById before = TRY(library::snapshots_by_ids(connection, ids));
  library::Journaled result;
  result.bookmarks = TRY(merge_duplicate_groups(connection, groups));
  // Reached only once the merge has committed, so a refused request leaves no entry in the
  // journal.
  result.command =
      library::journal_differences(journal, records::UndoAction::merge, std::move(before), result.bookmarks);
  return result;
}

std::expected<MergeDone, db::DbError> merge_duplicates(library::UndoJournal& journal, db::Connection& connection,
                                                       std::span<const records::MergeGroup> groups) {
  library::Journaled done = TRY(journaled_merge(journal, connection, groups));
  MergeDone merged;
  merged.result.groups = static_cast<std::uint32_t>(
      std::ranges::count_if(groups, [](const records::MergeGroup& group) { return !group.others.empty(); }));
  merged.result.trashed = static_cast<std::uint32_t>(std::ranges::count_if(
      done.bookmarks, [](const records::Bookmark& bookmark) { return bookmark.deleted_at.has_value(); }));
  if (groups.size() == 1) {
    // A single group without others was skipped and its main is not in the answer, so the title
    // then stays unset.
    const auto main = std::ranges::find(done.bookmarks, groups.front().main, &records::Bookmark::id);
    if (main != done.bookmarks.end())
      merged.result.title = main->title;
  }
  merged.result.command = done.command;
  // Moved last, because the counts and the title above are read from these bookmarks.
  merged.bookmarks = std::move(done.bookmarks);
  return merged;
}

} // namespace tessalytack::library
