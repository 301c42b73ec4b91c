/*
 * Rebuilds the sync state of a library whose content a restore has replaced. kept_sync_rows
 * chooses the sync_meta rows to carry on with, and reset_sync_for_replaced_library takes them as
 * input. The reset clears the old bookkeeping, puts those rows back, adds bookmarks and tombstones
 * from the replaced file, and turns sync on. Both databases are involved: the replaced one is
 * opened read-only for its bookmarks, while the writes go through the restore's connection.
 */
#include "transfer/sync_reset.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "sync/capture.hpp"
#include "sync/protocol/uuid.hpp"
#include "sync/store/turn_on.hpp"
#include "url/url_key.hpp"
#include "values/timestamp.hpp"
#include "values/uid.hpp"

#include <nlohmann/json.hpp>

namespace tessalytack::transfer {

namespace {

using sync::StoreError;

// The tombstone rows themselves stay, and with them the record of what was deleted; only their
// sync columns are emptied. The WHERE passes over rows that have neither hlc nor origin.
constexpr std::string_view kClearSync =
    "DELETE FROM sync_clock; DELETE FROM sync_vector; DELETE FROM sync_origins; DELETE FROM sync_meta;\n"
    "         UPDATE tombstones SET hlc = NULL, origin = NULL, counter = NULL WHERE hlc IS NOT NULL OR origin IS NOT "
    "NULL;";

// A bookmark on its way from one database to the other. It carries no row ids, since those mean
// nothing in the other database: the collection travels as its uid and the tags as a JSON array of
// names.
struct KeptBookmark {
  std::string uid;
  std::string url;
  std::optional<std::string> title, description, image_url, favicon_url, domain, notes;
  std::int64_t is_favorite = 0;
  std::optional<std::string> collection_uid, source;
  std::string created_at;
  std::optional<std::string> triaged_at, source_name, tags, site_name;
};

// Parses without exceptions: malformed text gives a discarded value, which is not an array and so
// yields no names. One element that is not a string empties the whole list, so ["a", 1] gives
// nothing, not "a".
std::vector<std::string> tag_names(const std::optional<std::string>& json) {
  if (!json)
    return {};
  const auto parsed = nlohmann::json::parse(*json, nullptr, false);
  std::vector<std::string> names;
  if (!parsed.is_array())
    return {};
  for (const auto& name : parsed) {
    if (!name.is_string())
      return {};
    names.push_back(name.get<std::string>());
  }
  return names;
}

std::expected<std::int64_t, db::DbError> copy_replaced_bookmarks(db::Connection& connection,
                                                                 const std::filesystem::path& replaced) {
  db::Connection copy = TRY(db::Connection::open(replaced, db::OpenMode::ReadOnly));
  // Keeps SQL functions that are not marked innocuous from being run by the file's own schema,
  // such as its views and triggers.
  TRY(copy.execute_batch("PRAGMA trusted_schema = OFF"));
  const std::string now = values::now_timestamp();
  const auto rows = TRY(db::query_rows(
      copy,
      "SELECT b.uid, b.url, b.title, b.description, b.image_url, b.favicon_url, b.domain, b.notes, b.is_favorite,\n"
      "                c.uid, b.source, b.created_at, b.triaged_at, b.source_name,\n"
      "                (SELECT json_group_array(t.name) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id WHERE "
      "bt.bookmark_id = b.id),\n"
      "                b.site_name\n"
      "         FROM bookmarks b LEFT JOIN collections c ON c.id = b.collection_id\n"
      "         WHERE b.deleted_at IS NULL ORDER BY b.id",
      [](const db::Row& row) -> std::expected<KeptBookmark, db::DbError> {
        using Text = std::optional<std::string>;
        // The numbers follow the SELECT's columns and the member order of KeptBookmark; a column
        // added or moved in one of the three must change in the others too.
        return KeptBookmark{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)), TRY(row.get<Text>(2)),
                            TRY(row.get<Text>(3)),        TRY(row.get<Text>(4)),        TRY(row.get<Text>(5)),
                            TRY(row.get<Text>(6)),        TRY(row.get<Text>(7)),        TRY(row.get<std::int64_t>(8)),
                            TRY(row.get<Text>(9)),        TRY(row.get<Text>(10)),       TRY(row.get<std::string>(11)),
                            TRY(row.get<Text>(12)),       TRY(row.get<Text>(13)),       TRY(row.get<Text>(14)),
                            TRY(row.get<Text>(15))};
      }));
  std::int64_t kept = 0;
  for (const KeptBookmark& b : rows) {
    // A match on either uid or address is enough to skip the bookmark, and the restored row wins.
    // Testing the uid alone would let the same address in twice when the restored content has it
    // under another uid.
    if (TRY(db::query_value<bool>(connection, "SELECT EXISTS (SELECT 1 FROM bookmarks WHERE uid = ?1 OR url = ?2)",
                                  b.uid, b.url)))
      continue;
    std::optional<std::int64_t> collection;
    // The uid is turned into the row id that the restored content uses. When that collection is
    // not there, the id stays empty and the bookmark goes in without a collection.
    if (b.collection_uid)
      collection = TRY(db::query_optional(connection, "SELECT id FROM collections WHERE uid = ?1",
                                          db::column<std::int64_t>(0), *b.collection_uid));
    // ?13 is used twice: now becomes both updated_at and deleted_at, which is what puts the copy
    // in the trash. url_key is computed afresh from the address, not taken from the replaced
    // library.
    TRY(db::execute(connection,
                    "INSERT INTO bookmarks (uid, url, title, description, image_url, favicon_url, domain, notes, "
                    "is_favorite,\n"
                    "                 collection_id, source, created_at, updated_at, triaged_at, deleted_at, url_key, "
                    "source_name, site_name)\n"
                    "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?13, ?15, ?16, "
                    "?17)",
                    b.uid, b.url, b.title, b.description, b.image_url, b.favicon_url, b.domain, b.notes, b.is_favorite,
                    collection, b.source, b.created_at, now, b.triaged_at, url::url_key(b.url), b.source_name,
                    b.site_name));
    // Read straight after the insert, because adding the tags may insert rows of its own and
    // change this value.
    const std::int64_t id = connection.last_insert_rowid();
    if (const std::vector<std::string> names = tag_names(b.tags); !names.empty())
      TRY(library::add_tags_to_bookmark(connection, id, names, now));
    ++kept;
  }
  return kept;
}

// Never fails the reset: what could not be kept is reported.
std::int64_t keep_replaced_bookmarks(db::Connection& connection, const std::filesystem::path& replaced) {
  auto kept = copy_replaced_bookmarks(connection, replaced);
  if (!kept) {
    diag("The bookmarks of the replaced library were not kept in the trash: {}", kept.error().message);
    return 0;
  }
  return *kept;
}

// A file that does not open, a query that fails and a library without sync rows all give the same
// empty answer, so the callers can move on to their next source.
std::optional<library_db::SyncMetaRows> rows_of_file(const std::filesystem::path& path) {
  auto opened = db::Connection::open(path, db::OpenMode::ReadOnly);
  if (!opened)
    return std::nullopt;
  (void)opened->execute_batch("PRAGMA trusted_schema = OFF");
  auto rows = library_db::sync_meta_rows(*opened);
  return rows ? std::move(*rows) : std::nullopt;
}

} // namespace

std::expected<void, db::DbError> clear_sync_bookkeeping(db::Connection& connection) {
  return connection.execute_batch(kClearSync);
}

// The order of the steps matters. Clearing comes first because the kept rows go into the sync_meta
// table that it empties, and they must be in before sync is turned on. Failing to keep bookmarks
// is only logged and counts as 0; a failure in another step returns at once, leaving the earlier
// writes for the caller to roll back.
std::expected<std::int64_t, StoreError> reset_sync_for_replaced_library(db::Connection& connection,
                                                                        const library_db::SyncMetaRows& kept,
                                                                        const std::filesystem::path& replaced) {
  const auto as_store = [](db::DbError error) { return std::unexpected(StoreError{std::move(error)}); };
  if (auto cleared = clear_sync_bookkeeping(connection); !cleared)
    return as_store(std::move(cleared.error()));
  // What the next steps write is the replaced library's past, not a change made here.
  if (auto off = sync::set_capture(connection, false); !off)
    return as_store(std::move(off.error()));
  for (const auto& [key, value] : kept)
    if (auto put = db::execute(connection, "INSERT INTO sync_meta (key, value) VALUES (?1, ?2)", key, value); !put)
      return as_store(std::move(put.error()));
  const std::int64_t count = keep_replaced_bookmarks(connection, replaced);
  if (auto carried = library_db::carry_over_tombstones(connection, replaced); !carried)
    return as_store(std::move(carried.error()));
  // The kept clock row makes the new replica's clock go on from the replaced library's.
  TRY(sync::turn_on_sync(connection, *sync::Uuid::parse(values::random_uuid_v4())));
  // Runs after the bookmarks and tombstones have been added, so that they are among the records it
  // finds.
  TRY(sync::baseline(connection));
  return count;
}

std::optional<library_db::SyncMetaRows> kept_sync_rows(db::Connection& replaced,
                                                       const std::filesystem::path& restored) {
  // The outer test is for a failed read, the inner one for a library without sync rows; in both
  // cases the restored file is asked instead.
  if (auto rows = library_db::sync_meta_rows(replaced); rows && *rows)
    return std::move(**rows);
  return rows_of_file(restored);
}

// For a replaced library known by its path: if it cannot be opened or read, it counts as one
// without sync.
std::optional<library_db::SyncMetaRows> kept_sync_rows(const std::filesystem::path& replaced,
                                                       const std::filesystem::path& restored) {
  if (auto rows = rows_of_file(replaced))
    return rows;
  return rows_of_file(restored);
}

} // namespace tessalytack::transfer
