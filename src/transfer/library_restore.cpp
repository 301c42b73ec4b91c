/*
 * Loads a parsed library file into the database, either on top of what is there or in place of it.
 * The entry point at the end makes the backup copy when one is wanted, opens the transaction and
 * hands the work to a Restorer. That object writes collections first, then tags, then bookmarks,
 * because later rows refer to earlier ones through a map from the file's uids to row ids. The
 * helpers before it work out uids, sibling position keys and a parent-first order. Sync capture is
 * switched off around a replacement, and the sync state is reset before the commit.
 */
#include "transfer/library_restore.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "library/collections/position_keys.hpp"
#include "library_db/replaced_library.hpp"
#include "sync/capture.hpp"
#include "transfer/backup_copies.hpp"
#include "transfer/sync_reset.hpp"
#include "transfer/vacuum_into.hpp"
#include "url/url_key.hpp"
#include "values/fold.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"
#include "values/uid_lookups.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace tessalytack::transfer {

namespace {

using records::JsonBookmark;
using records::JsonCollection;

// Clamps a count for the summary: a negative value or one above UINT32_MAX becomes 0 instead of
// wrapping round.
std::uint32_t count_u32(std::int64_t value) {
  return value < 0 || value > std::int64_t{UINT32_MAX} ? 0 : static_cast<std::uint32_t>(value);
}

// The file's uid, unless something deleted had it: a deleted record never comes back.
std::expected<std::string, db::DbError> uid_to_use(db::Connection& connection, const std::string& uid) {
  // Checks tombstones only. Whether a live row has the uid is for the callers to settle before
  // they insert.
  if (TRY(values::tombstone_exists(connection, uid)))
    return values::new_uid();
  return uid;
}

// Keys spread over the whole key space for each group of siblings that have a position, given
// out by position and then file order.
std::vector<std::optional<std::string>> position_keys(const std::vector<JsonCollection>& collections) {
  // Keyed by parent uid, with the empty optional grouping the top-level collections. The values
  // are indexes into `collections`.
  std::map<std::optional<std::string>, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < collections.size(); ++i)
    if (collections[i].position)
      groups[collections[i].parent].push_back(i);
  std::vector<std::optional<std::string>> keys(collections.size());
  for (auto& [parent, members] : groups) {
    // The sort must be stable so that equal positions keep file order: positions 5, 2, 2 at
    // indexes 0, 1, 2 give the order 1, 2, 0, and index 1 receives the first key.
    std::ranges::stable_sort(members, {}, [&](std::size_t i) { return *collections[i].position; });
    const std::vector<std::string> made = library::keys_between(std::nullopt, std::nullopt, members.size());
    for (std::size_t k = 0; k < members.size(); ++k)
      keys[members[k]] = made[k];
  }
  // Parallel to `collections`; an entry without a position stays empty and is stored as a null
  // key.
  return keys;
}

// Parents before their children, otherwise in file order.
std::vector<std::size_t> insertion_order(const std::vector<JsonCollection>& collections) {
  // Every parent uid must name a collection of the same file, since the lookup below uses at(),
  // which throws on an unknown uid.
  std::unordered_map<std::string, std::size_t> by_uid;
  for (std::size_t i = 0; i < collections.size(); ++i)
    by_uid.emplace(collections[i].uid, i);
  std::vector<bool> placed(collections.size(), false);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < collections.size(); ++i) {
    // Collects the unplaced ancestors from child to top, then appends them reversed. For a file
    // listing C (in B), B (in A), A, the first pass builds C, B, A and places A, B, C; the next
    // two passes find their entry placed and add nothing.
    std::vector<std::size_t> chain;
    // The reader refused cycles, so the walk ends at the top or at a placed ancestor.
    for (std::optional<std::size_t> at = i; at && !placed[*at];) {
      chain.push_back(*at);
      const auto& parent = collections[*at].parent;
      at = parent ? std::optional(by_uid.at(*parent)) : std::nullopt;
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      placed[*it] = true;
      order.push_back(*it);
    }
  }
  return order;
}

// State of a single restore. It holds references, so the connection and the file must outlive it,
// and its maps and summary build up across the steps, so run() is meant to be called once per
// object.
struct Restorer {
  db::Connection& connection;
  const records::JsonLibrary& file;
  RestoreMode mode;
  std::string now = values::now_timestamp();
  // From a collection's uid in the file to its row id here. The row may carry another uid, when it
  // was matched by name or the file's uid had a tombstone.
  std::unordered_map<std::string, std::int64_t> id_of_uid{};
  std::unordered_map<std::string, std::int64_t> id_of_folded_name{};
  RestoreSummary summary{};

  // Gives every collection of the file a row, reused or new, and records its id for children and
  // bookmarks. Merge looks for the uid first and the folded name second; replace inserts every
  // one, even where names repeat.
  std::expected<void, db::DbError> collections() {
    const std::vector<std::optional<std::string>> keys =
        mode == RestoreMode::replace ? position_keys(file.collections)
                                     : std::vector<std::optional<std::string>>(file.collections.size());
    struct Named {
      std::int64_t id;
      std::string name;
    };
    const auto existing = TRY(db::query_rows(
        connection, "SELECT id, name FROM collections", [](const db::Row& row) -> std::expected<Named, db::DbError> {
          return Named{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
        }));
    // emplace keeps the first id when several existing collections fold to the same name.
    for (const Named& named : existing)
      id_of_folded_name.emplace(values::folded(named.name), named.id);
    for (const std::size_t i : insertion_order(file.collections)) {
      const JsonCollection& collection = file.collections[i];
      const std::string folded_name = values::folded(collection.name);
      std::optional<std::int64_t> id;
      if (mode == RestoreMode::merge) {
        id = TRY(db::query_optional(connection, "SELECT id FROM collections WHERE uid = ?1",
                                    db::column<std::int64_t>(0), collection.uid));
        if (!id)
          if (const auto found = id_of_folded_name.find(folded_name); found != id_of_folded_name.end())
            id = found->second;
      }
      if (!id) {
        // The parent's id is already in the map because insertion_order puts parents first; at()
        // would throw otherwise.
        const std::optional<std::int64_t> parent =
            collection.parent ? std::optional(id_of_uid.at(*collection.parent)) : std::nullopt;
        TRY(db::execute(connection,
                        "INSERT INTO collections (uid, name, color, icon, created_at, position_key, parent_id) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        TRY(uid_to_use(connection, collection.uid)), collection.name, collection.color, collection.icon,
                        collection.created_at, keys[i], parent));
        id = connection.last_insert_rowid();
        summary.collections.push_back(collection.name);
        // Lets a later collection of the file with the same folded name join this one in a merge,
        // even if its parent differs.
        id_of_folded_name[folded_name] = *id;
      }
      // Recorded for reused rows too, so the file's children and bookmarks land in the collection
      // that was already there.
      id_of_uid[collection.uid] = *id;
    }
    return {};
  }

  // Inserts the file's tags under their normalised names, skipping those that tag_name_form
  // rejects. A name already present keeps its row, uid and creation time.
  std::expected<void, db::DbError> tags() {
    for (const records::JsonTag& tag : file.tags) {
      const std::optional<std::string> name = library::tag_name_form(tag.name);
      if (!name)
        continue;
      // The insert's conflict clause covers the name only, so a uid already held by another tag is
      // swapped for a new one beforehand.
      const bool taken =
          TRY(db::query_optional(connection, "SELECT 1 FROM tags WHERE uid = ?1", db::column<std::int64_t>(0), tag.uid))
              .has_value();
      const std::string uid = taken ? values::new_uid() : TRY(uid_to_use(connection, tag.uid));
      TRY(db::execute(connection,
                      "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT(name) DO NOTHING", uid,
                      *name, tag.created_at));
    }
    return {};
  }

  // Adds one bookmark unless its uid or address is present. A match is left wholly alone, tags
  // included, and a second entry with the same address within the file also counts as existing.
  std::expected<void, db::DbError> bookmark(const JsonBookmark& b) {
    if (TRY(db::query_optional(connection, "SELECT 1 FROM bookmarks WHERE uid = ?1 OR url = ?2",
                               db::column<std::int64_t>(0), b.uid, b.url))) {
      ++summary.existing;
      return {};
    }
    const std::optional<std::int64_t> collection =
        b.collection ? std::optional(id_of_uid.at(*b.collection)) : std::nullopt;
    TRY(db::execute(connection,
                    "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, domain, notes, "
                    "is_favorite, collection_id, source, created_at, updated_at, triaged_at, deleted_at, url_key, "
                    "source_name, reading_at, reading_progress, read_at, site_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)",
                    TRY(uid_to_use(connection, b.uid)), b.url, b.title, b.description, b.image_url, b.favicon_url,
                    b.domain, b.notes, b.is_favorite, collection, b.source, b.created_at, b.updated_at, b.triaged_at,
                    b.deleted_at, url::url_key(b.url), b.source_name, b.reading_at, b.reading_progress, b.read_at,
                    b.site_name));
    // Read straight after the insert, before adding tags can insert further rows and change the
    // value.
    const std::int64_t id = connection.last_insert_rowid();
    if (!b.tags.empty())
      TRY(library::add_tags_to_bookmark(connection, id, b.tags, now));
    ++summary.added;
    // Trash wins over inbox: a deleted bookmark that was never triaged counts only as in the
    // trash.
    if (b.deleted_at)
      ++summary.in_trash;
    else if (!b.triaged_at)
      ++summary.in_inbox;
    return {};
  }

  // Runs the steps in their required order; the first error ends the run and leaves the rollback
  // to the caller.
  std::expected<void, db::DbError> run() {
    if (mode == RestoreMode::replace)
      TRY(connection.execute_batch(
          "DELETE FROM bookmark_tags; DELETE FROM bookmarks; DELETE FROM tags; DELETE FROM collections;"));
    TRY(collections());
    const std::int64_t tags_before = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM tags"));
    TRY(tags());
    for (const JsonBookmark& b : file.bookmarks)
      TRY(bookmark(b));
    const std::int64_t tags_after = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM tags"));
    // Tags are counted by difference because an insert may be skipped on a name conflict: 10
    // before and 13 after a merge report 3.
    summary.tags = count_u32(mode == RestoreMode::replace ? tags_after : tags_after - tags_before);
    return {};
  }
};

} // namespace

// Order matters throughout: copy, transaction, capture off, restore, sync reset, commit. The
// summary is handed out only once the commit has succeeded.
std::expected<RestoreSummary, RestoreFailure> restore_library_export(db::Connection& connection,
                                                                     const records::JsonLibrary& file, RestoreMode mode,
                                                                     const std::filesystem::path& backups_folder) {
  std::optional<std::string> backup;
  if (mode == RestoreMode::replace) {
    // The copy is made before the transaction begins, since SQLite refuses to run VACUUM inside
    // one.
    const std::filesystem::path copy = backup_copy_name(backups_folder);
    if (auto written = vacuum_into(connection, copy); !written)
      return std::unexpected(CopyFailed{std::move(written.error())});
    // Reached only when the new copy has been written, so a failed copy prunes nothing.
    prune_old_copies(backups_folder);
    backup = copy.filename().string();
  }
  const auto database = [](db::DbError error) { return std::unexpected(RestoreFailure{std::move(error)}); };
  // After a rollback the connection's capture must match the library again; destroyed after
  // the transaction below, so it runs once the rollback is done.
  struct CaptureAgain {
    db::Connection& connection;
    bool needed = false;
    ~CaptureAgain() {
      if (needed)
        (void)library_db::library_sync_on(connection);
    }
  } capture_again{connection};
  // Every early return below rolls the transaction back, so the library is as it was.
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::Immediate);
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the restore.
  if (!transaction)
    return database(std::move(transaction.error()));
  // A replaced library that syncs keeps its sync state under a new replica; the replacement's
  // own writes are no changes for the devices, so capture stays off through them.
  std::optional<library_db::SyncMetaRows> kept;
  if (mode == RestoreMode::replace) {
    auto rows = library_db::sync_meta_rows(connection);
    if (!rows)
      return database(std::move(rows.error()));
    kept = std::move(*rows);
    if (kept) {
      // Set before capture is switched off, so that a failure of that very call is covered as
      // well.
      capture_again.needed = true;
      if (auto off = sync::set_capture(connection, false); !off)
        return database(std::move(off.error()));
    }
  }
  Restorer restorer{connection, file, mode};
  if (auto ran = restorer.run(); !ran)
    return database(std::move(ran.error()));
  // `kept` is empty in a merge and when there are no sync rows to keep. The reset runs inside the
  // transaction, so its failure also undoes the replacement.
  if (kept && backup)
    if (auto reset = reset_sync_for_replaced_library(connection, *kept, backups_folder / *backup); !reset)
      return database(library_db::store_error_to_db_error(reset.error()));
  if (auto committed = transaction->commit(); !committed)
    return database(std::move(committed.error()));
  // Cleared only after the commit, so a failed commit still brings capture back in line with the
  // library.
  capture_again.needed = false;
  restorer.summary.backup = std::move(backup);
  return std::move(restorer.summary);
}

} // namespace tessalytack::transfer
