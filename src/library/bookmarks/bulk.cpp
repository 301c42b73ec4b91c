/*
 * Applies one change to many bookmarks at once. The change becomes a Plan of SQL fragments;
 * bulk_change then reads the rows once to count them, pick those that would change and note their
 * earlier state, and writes the picked ones with one update that also returns them. It opens no
 * transaction itself: bulk_change_in_transaction and bulk_new_collection put one around it.
 * bulk_update checks the change first and then runs it through the undo journal. Where `before` is
 * given, it receives the earlier state of each written bookmark.
 */
#include "library/bookmarks/bulk.hpp"

#include "base/try.hpp"
#include "db/index_rebuild.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_reads.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/bookmarks/change_room.hpp"
#include "library/collections/collections.hpp"
#include "library/undo/journaled.hpp"
#include "values/id_text.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_set>

namespace tessalytack::library {
namespace {

using records::UndoAction;

// How one kind selects and writes. Every eligibility test names ?2, so the selection always has
// the same two parameters; kinds without a value bind NULL and test "?2 IS NULL".
struct Plan {
  // True makes the change work on trashed rows, false on live ones; an id in the other state is
  // neither counted nor written.
  bool restore = false;
  // A condition that comes out NULL counts as not eligible, since the select wraps it in IS TRUE.
  std::string_view eligible;
  // May use ?2 for the value and ?3 for the time of the change. The right-hand sides see the row
  // as it was before the update.
  std::string_view assignments;
  // Bound as ?2. A tag's id is not known here, so bulk_change fills it in.
  std::optional<std::int64_t> value;
  // The columns the assignments set, besides updated_at and revision.
  std::array<std::string_view, 3> columns{};
};

// A tag's link, if the bookmark has it, joined to the selected rows: found once per row, for both
// the eligibility test and the earlier tags.
constexpr std::string_view kTagLink = " LEFT JOIN bookmark_tags bt ON bt.bookmark_id = bookmarks.id AND bt.tag_id = ?2";

// COALESCE keeps the first triage time, so a later move, tag or favorite does not move it.
constexpr std::string_view kTriage = "triaged_at=COALESCE(triaged_at,?3)";

std::optional<Plan> plan_of(const records::BulkChange& change) {
  struct Visitor {
    // IS NOT compares NULL as a value: a bookmark in no collection differs from collection 5,
    // where <> would give NULL and pass it over. One already in the target is still eligible while
    // untriaged, so that the move takes it out of the inbox.
    std::optional<Plan> operator()(const records::BulkMove& move) const {
      return Plan{false,
                  "(collection_id IS NOT ?2 OR triaged_at IS NULL)",
                  "collection_id=?2, triaged_at=COALESCE(triaged_at,?3)",
                  move.collection_id,
                  {"collection_id", "triaged_at"}};
    }
    // While the tag does not exist yet, ?2 is NULL, the join finds no link and each row is
    // eligible.
    std::optional<Plan> operator()(const records::BulkTag&) const {
      return Plan{false, "(triaged_at IS NULL OR bt.tag_id IS NULL)", kTriage, std::nullopt, {"triaged_at"}};
    }
    std::optional<Plan> operator()(const records::BulkFavorite& favorite) const {
      return Plan{false,
                  "(is_favorite IS NOT ?2 OR triaged_at IS NULL)",
                  "is_favorite=?2, triaged_at=COALESCE(triaged_at,?3)",
                  std::int64_t{favorite.favorite},
                  {"is_favorite", "triaged_at"}};
    }
    // Always true with NULL bound: the deleted_at test that bulk_change adds does the choosing,
    // here and for restore.
    std::optional<Plan> operator()(const records::BulkTrash&) const {
      return Plan{false, "?2 IS NULL", "deleted_at=?3", std::nullopt, {"deleted_at"}};
    }
    std::optional<Plan> operator()(const records::BulkRestore&) const {
      return Plan{true, "?2 IS NULL", "deleted_at=NULL", std::nullopt, {"deleted_at"}};
    }
    // Putting a finished bookmark back on the list starts it over, while one half read at 0.5
    // keeps its 0.5. The CASE can still test read_at, although the same update clears it, because
    // it sees the old row.
    std::optional<Plan> operator()(const records::BulkReading& reading) const {
      if (reading.reading)
        return Plan{false,
                    "?2 IS NULL AND reading_at IS NULL",
                    "reading_at=?3, read_at=NULL, reading_progress=CASE WHEN read_at IS NULL THEN reading_progress "
                    "ELSE 0 END",
                    std::nullopt,
                    {"reading_at", "read_at", "reading_progress"}};
      return Plan{false, "?2 IS NULL AND reading_at IS NOT NULL", "reading_at=NULL", std::nullopt, {"reading_at"}};
    }
    std::optional<Plan> operator()(const records::BulkRead& read) const {
      if (read.read)
        return Plan{false,
                    "?2 IS NULL AND read_at IS NULL",
                    "read_at=?3, reading_progress=1",
                    std::nullopt,
                    {"read_at", "reading_progress"}};
      // Progress without a read time also counts as something to undo, so a bookmark at 0.3 goes
      // back to 0.
      return Plan{false,
                  "?2 IS NULL AND (read_at IS NOT NULL OR reading_progress > 0)",
                  "read_at=NULL, reading_progress=0",
                  std::nullopt,
                  {"read_at", "reading_progress"}};
    }
    std::optional<Plan> operator()(const records::BulkFinish&) const {
      return Plan{false,
                  "?2 IS NULL AND reading_at IS NOT NULL AND read_at IS NULL",
                  "read_at=?3, reading_progress=1",
                  std::nullopt,
                  {"read_at", "reading_progress"}};
    }
    std::optional<Plan> operator()(const records::BulkNewCollection&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, static_cast<const records::BulkChange::variant&>(change));
}

// A bulk change adds a tag at most and takes none away: the earlier tags are the present ones,
// as the snapshot of the bookmark holds them (sorted), less the added tag where the bookmark did
// not have it.
void before_tags(BookmarkSnapshot& snapshot, const std::optional<std::string>& added, bool had_it) {
  // Both sides are in the stored form of the name, so plain equality finds the tag. A bookmark
  // that had it already keeps it among its earlier tags.
  if (added && !had_it)
    if (const auto at = std::ranges::find(snapshot.tags, *added); at != snapshot.tags.end())
      snapshot.tags.erase(at);
}

} // namespace

// Pairs the change with the action the journal records and refuses blank names before anything is
// written. The tag goes on as typed, since bulk_change puts it through tag_name_form; the
// collection's name goes on trimmed. Making a collection is recorded as a move.
std::expected<CheckedBulkChange, BulkRefusal> check_bulk_change(const records::BulkChange& change) {
  struct Visitor {
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkMove& move) const {
      return CheckedBulkChange{move, UndoAction::move};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkTag& tag) const {
      if (values::trim_white_space(tag.name).empty())
        return std::unexpected(BulkRefusal::EmptyTag);
      return CheckedBulkChange{tag, UndoAction::tag};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkFavorite& favorite) const {
      return CheckedBulkChange{favorite, UndoAction::favorite};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkTrash& trash) const {
      return CheckedBulkChange{trash, UndoAction::trash};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkRestore& restore) const {
      return CheckedBulkChange{restore, UndoAction::restore};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkReading& reading) const {
      return CheckedBulkChange{reading, reading.reading ? UndoAction::to_reading : UndoAction::from_reading};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkRead& read) const {
      return CheckedBulkChange{read, read.read ? UndoAction::read : UndoAction::unread};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkFinish& finish) const {
      return CheckedBulkChange{finish, UndoAction::finished};
    }
    std::expected<CheckedBulkChange, BulkRefusal> operator()(const records::BulkNewCollection& created) const {
      const std::string_view name = values::trim_white_space(created.name);
      if (name.empty())
        return std::unexpected(BulkRefusal::EmptyCollectionName);
      return CheckedBulkChange{records::BulkNewCollection{std::string(name)}, UndoAction::move};
    }
  };
  return std::visit(Visitor{}, static_cast<const records::BulkChange::variant&>(change));
}

// `count` covers the rows in the right trash state, `changed` those written. Moving five ids of
// which one is trashed, one has no row and one is already in the collection and triaged gives a
// count of 3 and 2 changed. An id given twice counts once, as IN only tests membership.
std::expected<BulkOutcome, db::DbError> bulk_change(db::Connection& connection, std::span<const std::int64_t> ids,
                                                    const records::BulkChange& change, SnapshotsById* before) {
  std::optional<Plan> plan = plan_of(change);
  if (!plan)
    return std::unexpected(
        db::DbError::of(db::DbErrorKind::Function, "a new collection is made with its move, not as a bulk change"));
  const std::string now = values::now_timestamp();
  const std::string given = values::ids_to_json(ids);
  const std::string_view trash = plan->restore ? "deleted_at IS NOT NULL" : "deleted_at IS NULL";

  std::optional<std::string> tag_name;
  if (const auto* tag = std::get_if<records::BulkTag>(&change)) {
    tag_name = tag_name_form(tag->name);
    if (!tag_name)
      return BulkOutcome{};
    // Looked up but not made: the tag is created further down, once some row is known to need it,
    // so a change that selects nothing leaves no new tag behind.
    plan->value = TRY(
        db::query_optional(connection, "SELECT id FROM tags WHERE name = ?1", db::column<std::int64_t>(0), *tag_name));
  }

  // One read of the rows for all of it: the rows in the state the change works on are counted,
  // those among them it would change are written, and the earlier state of these is what the
  // journal keeps. For a tag, whether the bookmark had it already tells its earlier tags. The
  // update changes no recorded field but those it assigns, so only these are read now; the
  // others come from the bookmarks as the update answers them.
  SnapshotParts assigned;
  // A column that the assignments set but `columns` leaves out would be taken from the updated
  // row, and the snapshot would then hold the new value as the earlier one.
  for (const std::string_view column : plan->columns)
    if (!column.empty())
      assigned.fields.set(field_place(column));
  // The column order is fixed by the reads below: id, eligibility, whether the tag was there, then
  // the snapshot columns from index 3 on. NULL and 0 hold the places that are not needed.
  const std::string sql = fmt::format(
      "SELECT id, ({}) IS TRUE, {}, {} FROM bookmarks{} WHERE id IN (SELECT value FROM json_each(?1)) AND {}",
      plan->eligible, tag_name ? "bt.tag_id IS NOT NULL" : "0",
      before != nullptr ? snapshot_columns(assigned) : std::string("NULL"), tag_name ? kTagLink : "", trash);
  db::CachedStatement candidates = TRY(connection.prepare_cached(sql));
  TRY(candidates->bind_all(given, plan->value));
  BulkOutcome outcome;
  std::vector<std::int64_t> selected;
  std::unordered_set<std::int64_t> tagged_before;
  while (TRY(candidates->step())) {
    const db::Row row = candidates->row();
    ++outcome.count;
    if (!TRY(row.get<bool>(1)))
      continue;
    const std::int64_t id = TRY(row.get<std::int64_t>(0));
    selected.push_back(id);
    if (before == nullptr)
      continue;
    // Holds just the assigned columns for now; the loop after the update completes it.
    before->insert_or_assign(id, TRY(snapshot_from_row(row, 3)));
    if (TRY(row.get<bool>(2)))
      tagged_before.insert(id);
  }
  if (selected.empty())
    return outcome;
  const std::string chosen = values::ids_to_json(selected);

  // Tag names are indexed per tag, so new links touch no search index.
  if (tag_name) {
    const std::int64_t tag_id = TRY(get_or_create_tag(connection, *tag_name, now));
    TRY(db::execute(connection,
                    "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT value, ?2 FROM json_each(?1) WHERE true\n"
                    "             ON CONFLICT DO NOTHING",
                    chosen, tag_id));
  }
  std::vector<std::string_view> written{"updated_at", "revision"};
  std::ranges::copy_if(plan->columns, std::back_inserter(written), [](auto column) { return !column.empty(); });
  // The written rows come back from the update itself, as they are now: no trigger writes a
  // bookmark column that a bulk change sets.
  TRY(db::with_indexes_rebuilt(
      connection, "bookmarks", written, std::ssize(selected), [&]() -> std::expected<void, db::DbError> {
        db::CachedStatement update =
            TRY(connection.prepare_cached(fmt::format("UPDATE bookmarks SET {}, updated_at=?3, revision=revision+1\n"
                                                      "             WHERE id IN (SELECT value FROM json_each(?1))\n"
                                                      "             RETURNING {}",
                                                      plan->assignments, db::kBookmarkColumns)));
        // updated_at names ?3 for every kind, so three values can be bound even where the
        // assignments skip ?2. A tag made just now still has no value here, which does no harm as
        // its assignments do not use ?2.
        TRY(update->bind_all(chosen, plan->value, now));
        outcome.changed = TRY(collect_bookmarks(*update, selected.size()));
        return {};
      }));
  // After the new links are in and before the snapshots are built, which take their tags from
  // these bookmarks.
  TRY(tags_of_bookmarks(connection, outcome.changed));
  if (before != nullptr)
    for (const records::Bookmark& bookmark : outcome.changed) {
      // Each written row was selected above and has its entry, so at() finds it. For a move from
      // collection 2 to 5 the returned row says 5 and the entry 2: the snapshot is made from the
      // row, gets the 2 copied over it, and then replaces the entry.
      BookmarkSnapshot& earlier = before->at(bookmark.id);
      BookmarkSnapshot whole = snapshot_of(bookmark);
      copy_fields(whole, earlier, assigned);
      before_tags(whole, tag_name, tagged_before.contains(bookmark.id));
      earlier = std::move(whole);
    }
  return outcome;
}

std::expected<BulkOutcome, db::DbError> bulk_change_in_transaction(db::Connection& connection,
                                                                   std::span<const std::int64_t> ids,
                                                                   const records::BulkChange& change,
                                                                   SnapshotsById* before) {
  // Declared before the transaction, so it is released after it on every way out. When bulk_change
  // fails, the commit is skipped, but `before` may already hold entries and is not to be used.
  const ChangeRoom room = TRY(ChangeRoom::open(connection, ids.size()));
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  BulkOutcome outcome = TRY(bulk_change(connection, ids, change, before));
  TRY(transaction.commit());
  return outcome;
}

std::expected<NewCollectionOutcome, db::DbError> bulk_new_collection(db::Connection& connection,
                                                                     std::span<const std::int64_t> ids,
                                                                     std::string_view name, SnapshotsById* before) {
  const ChangeRoom room = TRY(ChangeRoom::open(connection, ids.size()));
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // In the same transaction as the move, so neither is committed without the other. The collection
  // is kept even when no id is eligible and nothing moves into it.
  records::Collection collection =
      TRY(create_collection_row(connection, name, std::nullopt, std::nullopt, std::nullopt));
  BulkOutcome moved = TRY(bulk_change(connection, ids, records::BulkMove{collection.id}, before));
  TRY(transaction.commit());
  return NewCollectionOutcome{std::move(collection), std::move(moved)};
}

std::expected<BulkUpdated, BulkError> bulk_update(UndoJournal& journal, db::Connection& connection,
                                                  std::span<const std::int64_t> ids,
                                                  const records::BulkChange& change) {
  // A refused change returns here, before the journal or the database is touched.
  const CheckedBulkChange checked = TRY(check_bulk_change(change));
  JournaledBulk done = TRY(journaled_bulk_update(journal, connection, checked.action, ids, checked.change));
  BulkUpdated updated;
  // The sizes are taken before the bookmarks are moved out of `done` below.
  updated.result = BulkUpdateResult{
      .count = static_cast<std::uint32_t>(done.count),
      .changed = static_cast<std::uint32_t>(done.journaled.bookmarks.size()),
      .command = done.journaled.command,
      .collection = std::move(done.collection),
  };
  updated.changed = std::move(done.journaled.bookmarks);
  return updated;
}

} // namespace tessalytack::library
