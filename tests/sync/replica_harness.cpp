/*
 * Runs local edits and sync exchanges against real library databases and turns their contents into
 * text that can be compared. Edits go through the library's own write functions, mostly inside
 * in_transaction, and those that carry a time take it from now(). An exchange pulls the changes
 * one database holds beyond the other's version vector, writes them as JSON batches, then parses
 * and applies each batch in a transaction on the receiving side. Batches have to be delivered in
 * the order they were pulled, because a receiver's vector may only advance over changes it has
 * applied. Faults in the harness fail the running test through gtest expectations.
 */
#include "replica_harness.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_writes.hpp"
#include "library/bookmarks/edits.hpp"
#include "library/bookmarks/reading.hpp"
#include "library/bookmarks/trash.hpp"
#include "library/collections/collection_moves.hpp"
#include "library/collections/collections.hpp"
#include "library_db/commit_effects.hpp"
#include "metadata/domain.hpp"
#include "sync/capture.hpp"
#include "sync/protocol/json/parse.hpp"
#include "sync/store/delta.hpp"
#include "sync/store/record_table.hpp"
#include "sync/store/store.hpp"
#include "sync/store/turn_on.hpp"
#include "values/timestamp.hpp"

#include "support/library_schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>

namespace tessalytack::sync::testing {

namespace {

// Purging needs someone to tell about the bookmarks that are gone. Nothing in these tests hangs on
// that, so the notice is dropped.
class NoEffects final : public library_db::CommitEffects {
public:
  void bookmarks_purged(db::Connection&, std::span<const std::int64_t>) override {}
};

// Runs `body` (→ expected<T, E>) in a transaction that commits when it succeeds.
template <typename Body> bool in_transaction(db::Connection& connection, Body&& body) {
  // Immediate takes the write lock at the start, so a conflict with another writer shows here and
  // not halfway through the body.
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::Immediate);
  EXPECT_TRUE(transaction) << transaction.error().message;
  if (!transaction)
    return false;
  // Leaving without a commit discards what the body wrote. No expectation is raised here, since a
  // refused edit can be just what a test wants.
  if (!body())
    return false;
  auto committed = transaction->commit();
  EXPECT_TRUE(committed) << committed.error().message;
  return committed.has_value();
}

// The leading letter keeps types apart that would print alike: integer 1 gives i1, real 1.0 gives
// r1 and the text 1 gives t"1". A field that changed type in transit therefore shows up in a
// comparison.
std::string value_text(const db::Value& value) {
  if (const auto* integer = std::get_if<std::int64_t>(&value.data))
    return fmt::format("i{}", *integer);
  if (const auto* real = std::get_if<double>(&value.data))
    return fmt::format("r{}", *real);
  if (const auto* text = std::get_if<std::string>(&value.data))
    return fmt::format("t\"{}\"", *text);
  if (value.is_null())
    return "null";
  // The bytes are left out, so the text tells only that a blob is there.
  return "blob";
}

} // namespace

// The folder is created inside the initializer because connection_ is opened there, before the
// constructor body runs.
Replica::Replica(const std::filesystem::path& folder, const Uuid& id)
    : path_(folder / "tessalytack.db"), id_(id), connection_([&] {
        std::filesystem::create_directories(folder);
        return tessalytack::testing::open_fresh_library(folder / "tessalytack.db");
      }()) {
  // Turning sync on comes first, under this replica's id, and the baseline follows within the same
  // write transaction, so one commit covers both.
  EXPECT_TRUE(connection_.execute_batch("BEGIN IMMEDIATE"));
  auto on = turn_on_sync(connection_, id_);
  EXPECT_TRUE(on) << on.error().message();
  auto stamped = baseline(connection_);
  EXPECT_TRUE(stamped) << stamped.error().message();
  EXPECT_TRUE(connection_.execute_batch("COMMIT"));
}

// A failed insert fails the test and answers 0. add_collection differs: a refusal there gives an
// empty result without failing anything.
std::int64_t Replica::add_bookmark(const std::string& url, const std::string& title,
                                   std::optional<std::int64_t> collection) {
  library::NewBookmark bookmark;
  bookmark.url = url;
  bookmark.title = title;
  bookmark.domain = metadata::domain_of_url(url);
  bookmark.collection_id = collection;
  std::int64_t id = 0;
  in_transaction(connection_, [&] {
    auto saved = library::insert_bookmark(connection_, bookmark, now());
    EXPECT_TRUE(saved) << saved.error().message;
    if (saved)
      id = saved->id;
    return saved.has_value();
  });
  return id;
}

std::optional<std::int64_t> Replica::add_collection(const std::string& name, std::optional<std::int64_t> parent) {
  std::optional<std::int64_t> id;
  in_transaction(connection_, [&] {
    auto made = library::create_collection_checked(connection_, name, parent, std::nullopt, std::nullopt, now());
    if (made)
      id = made->id;
    return made.has_value();
  });
  return id;
}

bool Replica::edit_bookmark(std::int64_t id, const records::BookmarkPatch& patch) {
  // The edit opens its own transaction.
  return library::update_bookmark_fields(connection_, id, patch, now()).has_value();
}

bool Replica::set_reading_progress(std::int64_t id, double progress) {
  return in_transaction(
      connection_, [&] { return library::set_reading_progress_row(connection_, id, progress, now()).has_value(); });
}

bool Replica::trash(std::int64_t id) {
  return in_transaction(connection_, [&] { return library::trash_bookmark_row(connection_, id, now()).has_value(); });
}

bool Replica::restore(std::int64_t id) {
  return in_transaction(connection_, [&] {
    return library::restore_bookmark_row(connection_, id, library::ToInbox::No, now()).has_value();
  });
}

bool Replica::purge(std::int64_t id) {
  NoEffects effects;
  return library::delete_forever(connection_, id, effects, now()).has_value();
}

bool Replica::move_collection(std::int64_t id, std::optional<std::int64_t> parent) {
  return in_transaction(
      connection_, [&] { return library::move_collection_row(connection_, id, parent, std::nullopt).has_value(); });
}

void Replica::delete_collection(std::int64_t id) {
  in_transaction(connection_, [&] { return library::delete_collection_row(connection_, id, now()); });
}

bool Replica::rename_tag(std::int64_t id, const std::string& name) {
  return in_transaction(connection_, [&] {
    return db::execute(connection_, "UPDATE tags SET name = ?1 WHERE id = ?2", name, id).has_value();
  });
}

// The time is kept twice: in the database's sync control for the change clocks, and in wall_ for
// the timestamps now() hands to edits. Setting only one would let the two drift apart.
void Replica::set_wall(std::int64_t millis) {
  auto set = sync_control(connection_, "wall", millis);
  EXPECT_TRUE(set) << set.error().message;
  wall_ = millis;
}

std::string Replica::now() const {
  if (!wall_)
    return values::now_timestamp();
  return values::format_timestamp(values::UtcTime(std::chrono::milliseconds(*wall_)));
}

void Replica::replace_program_uids(const std::function<std::string()>& next) {
  for (const std::string_view table : {"collections", "tags", "bookmarks"}) {
    // In the 8-4-4-4-12 form of a uid, character 15 is the first of the third group and holds the
    // version digit. The tables and ids are visited in a fixed order, so a repeatable next gives
    // the same record the same uid on each run. The ids are collected before any row is renamed.
    for (const std::int64_t id : ids_where(table, "substr(uid, 15, 1) = '7'")) {
      auto renamed = db::execute(connection_, fmt::format("UPDATE {} SET uid = ?1 WHERE id = ?2", table), next(), id);
      EXPECT_TRUE(renamed) << renamed.error().message;
    }
  }
}

std::vector<std::int64_t> Replica::ids_where(std::string_view table, std::string_view condition) {
  auto ids = db::query_rows(connection_, fmt::format("SELECT id FROM {} WHERE {} ORDER BY id", table, condition),
                            db::column<std::int64_t>(0));
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::int64_t>{};
}

// The table name is pasted into the SQL because SQLite cannot bind names, while the uid is bound.
// A failed lookup fails the test and answers -1.
std::int64_t Replica::id_of(std::string_view table, const std::string& uid) {
  auto id = db::query_value<std::int64_t>(connection_, fmt::format("SELECT id FROM {} WHERE uid = ?1", table), uid);
  EXPECT_TRUE(id) << table << " " << uid;
  return id ? *id : -1;
}

std::string Replica::uid_of(std::string_view table, std::int64_t id) {
  auto uid = db::query_value<std::string>(connection_, fmt::format("SELECT uid FROM {} WHERE id = ?1", table), id);
  EXPECT_TRUE(uid) << table << " " << id;
  return uid ? *uid : std::string();
}

std::vector<std::int64_t> Replica::ids(std::string_view table) {
  auto ids =
      db::query_rows(connection_, fmt::format("SELECT id FROM {} ORDER BY id", table), db::column<std::int64_t>(0));
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::int64_t>{};
}

Dump Replica::dump() {
  using Entry = std::pair<std::string, std::string>;
  // Three key shapes share the map without colliding: a bare uid for a record, two uids for a tag
  // link, and gone plus a uid for a tombstone. A uid that is both live and buried therefore
  // appears twice.
  Dump dump;
  const auto gather = [&](const std::string& sql, auto&& entry) {
    auto rows = db::query_rows(connection_, sql, entry);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    if (rows)
      dump.insert(rows->begin(), rows->end());
  };
  for (const RecordTable* table : record_tables()) {
    std::string sql = "SELECT uid";
    for (const auto column : table->columns) {
      // Row ids differ between databases, so a reference to a collection is replaced by that
      // collection's uid. The inner table is named c so that collections.parent_id still means the
      // outer row when collections itself is read. A null reference stays null.
      if (column == "collection_id" || (table->entity == EntityKind::Collection && column == "parent_id"))
        sql += fmt::format(", (SELECT c.uid FROM collections c WHERE c.id = {}.{})", table->table, column);
      else
        sql += fmt::format(", {}", column);
    }
    gather(sql + fmt::format(" FROM {}", table->table), [&](const db::Row& row) -> std::expected<Entry, db::DbError> {
      std::string text(table->word);
      // Column 0 is the uid, so the field at place 0 is read from column 1, and so on.
      for (std::size_t place = 0; place < table->columns.size(); ++place)
        text += fmt::format(" {}={}", table->fields[place],
                            value_text(TRY(row.get<db::Value>(static_cast<int>(place) + 1))));
      return Entry{TRY(row.get<std::string>(0)), std::move(text)};
    });
  }
  gather("SELECT b.uid, t.uid FROM bookmark_tags l JOIN bookmarks b ON b.id = l.bookmark_id "
         "JOIN tags t ON t.id = l.tag_id",
         [](const db::Row& row) -> std::expected<Entry, db::DbError> {
           return Entry{fmt::format("{} {}", TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))), "link"};
         });
  gather("SELECT uid, kind, merged_into FROM tombstones", [](const db::Row& row) -> std::expected<Entry, db::DbError> {
    return Entry{"gone " + TRY(row.get<std::string>(0)),
                 fmt::format("{} into {}", TRY(row.get<std::string>(1)),
                             TRY(row.get<std::optional<std::string>>(2)).value_or("-"))};
  });
  return dump;
}

bool Replica::has_collection_loop() {
  // Each collection climbs its parents until it meets itself. If A's parent is B and B's is A, the
  // climb from A gives B, then A, and is counted. A collection C below that loop never meets
  // itself, so only the depth limit ends its climb.
  auto loops = db::query_value<std::int64_t>(connection_, R"sql(
WITH RECURSIVE up(start, id, depth) AS (
  SELECT id, parent_id, 1 FROM collections WHERE parent_id IS NOT NULL
  UNION ALL
  SELECT up.start, c.parent_id, up.depth + 1 FROM up JOIN collections c ON c.id = up.id
  WHERE c.parent_id IS NOT NULL AND up.id <> up.start AND up.depth < 10000)
SELECT count(*) FROM up WHERE id = start)sql");
  EXPECT_TRUE(loops) << loops.error().message;
  // A failed query counts as a loop, so a test expecting none cannot pass on it.
  return !loops || *loops > 0;
}

std::vector<WireBatch> pull(Replica& from, Replica& to, std::uint64_t budget) {
  // The receiver's vector is read once, and the cursor alone carries the position from one call to
  // the next. Nothing is applied here, so the vector would not move anyway.
  auto peer = load_vector(to.db());
  EXPECT_TRUE(peer) << peer.error().message();
  std::vector<WireBatch> batches;
  std::optional<DeltaCursor> cursor;
  // The limit only keeps a delta that never reports its last batch from hanging the test.
  for (int calls = 0; calls < 100000; ++calls) {
    auto delta = changes_since(from.db(), *peer, cursor, budget, 4);
    EXPECT_TRUE(delta) << delta.error().message();
    if (!delta)
      break;
    for (const auto& batch : delta->batches) {
      WireBatch wire{"[", batch.covers, batch.last};
      for (const auto& group : batch.groups) {
        // The text starts as a lone bracket, so a length above 1 means a group is already there
        // and a comma is due. Two groups give [g1,g2] and none gives [].
        if (wire.groups_json.size() > 1)
          wire.groups_json += ',';
        write_group_json(group, wire.groups_json);
      }
      wire.groups_json += ']';
      batches.push_back(std::move(wire));
      cursor = batch.cursor;
    }
    if (batches.back().last)
      break;
  }
  return batches;
}

std::vector<Group> read_groups(const std::string& groups_json) {
  auto tree = json::parse(groups_json);
  EXPECT_TRUE(tree) << tree.error();
  if (!tree || tree->array() == nullptr)
    return {};
  auto checked = check_change_groups(*tree->array());
  EXPECT_TRUE(checked);
  std::vector<Group> groups;
  for (const auto& value : *tree->array()) {
    // A group that cannot be read fails the test and is left out, while the others are still
    // returned.
    auto group = read_group(value);
    EXPECT_TRUE(group) << group.error();
    if (group)
      groups.push_back(std::move(*group));
  }
  return groups;
}

ApplyOutcome deliver(Replica& to, const WireBatch& batch, bool merge_covers) {
  const std::vector<Group> groups = read_groups(batch.groups_json);
  ApplyOutcome outcome;
  in_transaction(to.db(), [&]() -> bool {
    auto applied = apply_changes(to.db(), groups);
    EXPECT_TRUE(applied) << applied.error().message();
    if (!applied)
      return false;
    outcome = *applied;
    // The vector is merged in the same transaction as the changes, so it cannot claim any that
    // were not committed. After a skip it stays put, and a later pull offers the batch again.
    if (merge_covers && outcome.skipped == 0) {
      auto merged = store_vector_merge(to.db(), batch.covers);
      EXPECT_TRUE(merged) << merged.error().message();
      return merged.has_value();
    }
    return true;
  });
  return outcome;
}

std::uint64_t exchange(Replica& from, Replica& to, std::uint64_t budget, int rounds) {
  std::uint64_t delivered = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto batches = pull(from, to, budget);
    std::uint64_t groups = 0;
    // Once set, this stays set for the round. If the second of three batches skips a group, the
    // first has merged its covers, the second does not, and the third is applied without merging.
    // The next pull then starts from what the first one covered.
    bool skipped = false;
    for (const auto& batch : batches) {
      groups += read_groups(batch.groups_json).size();
      // A batch's covers hold only once every batch before it applied whole.
      skipped = deliver(to, batch, !skipped).skipped > 0 || skipped;
    }
    // This counts deliveries, so a group sent again in a later round counts again.
    delivered += groups;
    // A round without skips has brought everything over. After a skip another round is tried, up
    // to the given number.
    if (groups == 0 || !skipped)
      break;
  }
  return delivered;
}

} // namespace tessalytack::sync::testing
