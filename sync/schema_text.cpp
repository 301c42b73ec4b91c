/*
 * Builds the SQL batches that create the sync tables and the triggers recording a clock for local
 * changes. Small builders assemble a trigger from a table name, an entity number and a field list,
 * and the finished texts live in function-local statics, so the views handed out stay valid until
 * the program exits. Later steps replace an update trigger with one over a longer field list, so
 * the steps must run in rising order. Entities are numbered 0 for collections, 1 for tags, 2 for
 * bookmarks, 3 for tag links and 4 for feeds.
 */
#include "sync/schema_text.hpp"

#include "base/diag.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <span>
#include <string>

namespace tessalytack::sync {

namespace {

// The triggers are many and alike, so their texts are put together from the field lists
// below, once, on first use. A column's place in its list is its field number on the wire, and
// places never move: later steps only append.

constexpr std::string_view kNewClock = "zq_hlc((SELECT value FROM sync_meta WHERE key = 'hlc')), zq_sync_origin(),\n"
                                       "    zq_sync_counter((SELECT counter FROM sync_vector WHERE origin = "
                                       "zq_sync_origin()))";

// Keeps the replica's counter and clock in the library, so no counter is handed out twice,
// even by another connection or after a restart.
constexpr std::string_view kStoreClock = "  UPDATE sync_vector SET counter = zq_sync_counter_last() WHERE origin = "
                                         "zq_sync_origin();\n"
                                         "  UPDATE sync_meta SET value = zq_hlc_last() WHERE key = 'hlc';\n";

// A field has one clock row. A second change to the same entity, row and field conflicts on the
// primary key and overwrites the three clock values, so the earlier counter is no longer in the
// table.
constexpr std::string_view kClockUpsert =
    "  ON CONFLICT DO UPDATE SET hlc = excluded.hlc, origin = excluded.origin, counter = excluded.counter;\n";

// Step 10 still builds its trigger from this shorter list, so a new column goes into a new list
// and not into this one.
constexpr std::string_view kCollectionFields10[] = {"name", "color", "icon", "position_key"};
// Begins with the step 10 list unchanged, so "name" stays 0 and "parent_id" becomes 4.
constexpr std::string_view kCollectionFields15[] = {"name", "color", "icon", "position_key", "parent_id"};
constexpr std::string_view kTagFields[] = {"name"};
constexpr std::string_view kBookmarkFields10[] = {"url",    "title",       "description",   "image_url",  "favicon_url",
                                                  "notes",  "is_favorite", "collection_id", "triaged_at", "deleted_at",
                                                  "source", "source_name", "created_at"};
// The three reading columns take places 13 to 15, after "created_at" at 12.
constexpr std::string_view kBookmarkFields11[] = {"url",         "title",      "description",      "image_url",
                                                  "favicon_url", "notes",      "is_favorite",      "collection_id",
                                                  "triaged_at",  "deleted_at", "source",           "source_name",
                                                  "created_at",  "reading_at", "reading_progress", "read_at"};
constexpr std::string_view kBookmarkFields13[] = {
    "url",         "title",         "description",      "image_url",  "favicon_url", "notes",
    "is_favorite", "collection_id", "triaged_at",       "deleted_at", "source",      "source_name",
    "created_at",  "reading_at",    "reading_progress", "read_at",    "site_name"};
constexpr std::string_view kFeedFields[] = {"url", "title", "destination"};

using Fields = std::span<const std::string_view>;

// A new record gets one clock under field -1, which cannot meet a column's place since those start
// at 0. The store-back statements come after the insert because they save the values the insert
// has just drawn.
std::string insert_trigger(std::string_view table, int entity) {
  return fmt::format("CREATE TRIGGER sync_{0}_insert AFTER INSERT ON {0}\nWHEN zq_sync_capture()\nBEGIN\n"
                     "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                     "  VALUES ({1}, new.id, -1, {2})\n{3}{4}END;\n",
                     table, entity, kNewClock, kClockUpsert, kStoreClock);
}

// One clock row per changed column, each with its own clock, rising in place order.
std::string update_trigger(std::string_view table, int entity, Fields fields) {
  // Three texts grow from the same fields: the guard that lets the trigger run, the selects that
  // yield the changed places, and the column list. A change of url and notes on a bookmark yields
  // the rows 0 and 5, hence two clocks.
  std::string changed;
  std::string places;
  for (std::size_t place = 0; place < fields.size(); ++place) {
    const auto column = fields[place];
    // IS NOT also sees a change to or from NULL; with <> the comparison would be NULL and the
    // change would be missed.
    changed += fmt::format("{}old.{} IS NOT new.{}", place == 0 ? "" : "\n    OR ", column, column);
    // Only the first select names its column f, since a UNION ALL takes its column names from its
    // first member.
    places += place == 0 ? fmt::format("    SELECT 0 AS f WHERE old.{0} IS NOT new.{0}\n", column)
                         : fmt::format("    UNION ALL SELECT {0} WHERE old.{1} IS NOT new.{1}\n", place, column);
  }
  // UPDATE OF fires when a listed column is merely assigned, even with its old value, which is why
  // the guard compares values as well.
  std::string columns;
  for (const auto column : fields)
    columns += fmt::format("{}{}", columns.empty() ? "" : ", ", column);
  // "WHERE true" lets the upsert clause follow the select.
  return fmt::format("CREATE TRIGGER sync_{0}_update AFTER UPDATE OF {1} ON {0}\n"
                     "WHEN zq_sync_capture() AND ({2})\nBEGIN\n"
                     "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                     "  SELECT {3}, new.id, f, {4}\n  FROM (\n{5}  ) WHERE true\n{6}{7}END;\n",
                     table, columns, changed, entity, kNewClock, places, kClockUpsert, kStoreClock);
}

// A tombstone with a new clock; a uid that already has one keeps its times and gets the clock.
std::string delete_trigger(std::string_view table, std::string_view kind, std::string_view deleted_at) {
  // deleted_at is pasted in unquoted as an SQL expression, so it may call a function or read a
  // column of the old row, while kind lands between quotes as a literal. kNewClock fills three
  // columns at once: hlc, origin and counter. A repeated delete also clears merged_into.
  return fmt::format("CREATE TRIGGER sync_{0}_delete AFTER DELETE ON {0}\nWHEN zq_sync_capture()\nBEGIN\n"
                     "  INSERT INTO tombstones (uid, kind, deleted_at, purged_at, hlc, origin, counter, merged_into)\n"
                     "  VALUES (old.uid, '{1}', {2}, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),\n    {3}, NULL)\n"
                     "  ON CONFLICT (uid) DO UPDATE SET hlc = excluded.hlc, origin = excluded.origin,\n"
                     "    counter = excluded.counter, merged_into = NULL;\n{4}END;\n",
                     table, kind, deleted_at, kNewClock, kStoreClock);
}

// An SQL expression, evaluated when a trigger fires and not when the text is built: UTC with three
// decimals of the second and a closing Z.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";

// The capture triggers of the tag links.
std::string link_triggers() {
  // A link's clock row uses the bookmark id as row and the tag id as field: tag 4 on bookmark 7 is
  // entity 3, row 7, field 4. Adding and removing the link write the same row, and the row itself
  // does not say which of the two happened.
  std::string text;
  text += fmt::format("CREATE TRIGGER sync_links_insert AFTER INSERT ON bookmark_tags\nWHEN zq_sync_capture()\nBEGIN\n"
                      "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                      "  VALUES (3, new.bookmark_id, new.tag_id, {})\n{}{}END;\n",
                      kNewClock, kClockUpsert, kStoreClock);
  // Links removed because their bookmark or tag went are not changes of their own.
  text += fmt::format("CREATE TRIGGER sync_links_delete AFTER DELETE ON bookmark_tags\n"
                      "WHEN zq_sync_capture() AND EXISTS (SELECT 1 FROM bookmarks WHERE id = old.bookmark_id)\n"
                      "  AND EXISTS (SELECT 1 FROM tags WHERE id = old.tag_id)\nBEGIN\n"
                      "  INSERT INTO sync_clock (entity, row, field, hlc, origin, counter)\n"
                      "  VALUES (3, old.bookmark_id, old.tag_id, {})\n{}{}END;\n",
                      kNewClock, kClockUpsert, kStoreClock);
  return text;
}

// The primary key of sync_clock is what the triggers' upserts conflict on. The columns added to
// tombstones may be NULL, so tombstones already present simply have no clock, and the partial
// index leaves them out.
std::string build_schema10() {
  std::string text = "-- Sync tables: clocks of the synced fields, the replicas met and the version vector.\n"
                     "CREATE TABLE sync_meta (key TEXT PRIMARY KEY, value NOT NULL) WITHOUT ROWID;\n"
                     "CREATE TABLE sync_origins (id INTEGER PRIMARY KEY, origin TEXT NOT NULL UNIQUE);\n"
                     "CREATE TABLE sync_vector (origin INTEGER PRIMARY KEY, counter INTEGER NOT NULL);\n"
                     "CREATE TABLE sync_clock (\n"
                     "  entity INTEGER NOT NULL,\n"
                     "  row INTEGER NOT NULL,\n"
                     "  field INTEGER NOT NULL,\n"
                     "  hlc INTEGER NOT NULL,\n"
                     "  origin INTEGER NOT NULL,\n"
                     "  counter INTEGER NOT NULL,\n"
                     "  PRIMARY KEY (entity, row, field)\n"
                     ") WITHOUT ROWID;\n"
                     "CREATE INDEX sync_clock_change ON sync_clock (origin, counter);\n"
                     "-- A tombstone with a clock travels like any other change.\n"
                     "ALTER TABLE tombstones ADD COLUMN hlc INTEGER;\n"
                     "ALTER TABLE tombstones ADD COLUMN origin INTEGER;\n"
                     "ALTER TABLE tombstones ADD COLUMN counter INTEGER;\n"
                     "ALTER TABLE tombstones ADD COLUMN merged_into TEXT;\n"
                     "CREATE INDEX tombstones_change ON tombstones (origin, counter) WHERE origin IS NOT NULL;\n"
                     "-- Moving one collection writes only its own key, so moves on two devices both survive.\n"
                     "ALTER TABLE collections ADD COLUMN position_key TEXT;\n"
                     "\n"
                     "-- Capture. Every local change of a synced field records a new clock of this replica.\n";
  // The entity numbers passed here must agree with those written out in the link triggers and in
  // the forget triggers below.
  text += insert_trigger("collections", 0);
  text += update_trigger("collections", 0, kCollectionFields10);
  text += delete_trigger("collections", "collection", kNow);
  text += insert_trigger("tags", 1);
  text += update_trigger("tags", 1, kTagFields);
  text += delete_trigger("tags", "tag", kNow);
  text += insert_trigger("bookmarks", 2);
  text += update_trigger("bookmarks", 2, kBookmarkFields10);
  // A bookmark deleted from the trash keeps its trash time.
  text += delete_trigger("bookmarks", "bookmark", fmt::format("COALESCE(old.deleted_at, {})", kNow));
  text += link_triggers();
  // These also run with capture off; otherwise a later record given the same id would inherit old
  // clocks. Link clocks hold the tag in field and the bookmark in row, so the two tables clean
  // entity 3 by different columns.
  text += "-- The clocks of a record go with it, always: no guard.\n"
          "CREATE TRIGGER sync_collections_forget AFTER DELETE ON collections\nBEGIN\n"
          "  DELETE FROM sync_clock WHERE entity = 0 AND row = old.id;\nEND;\n"
          "CREATE TRIGGER sync_tags_forget AFTER DELETE ON tags\nBEGIN\n"
          "  DELETE FROM sync_clock WHERE entity = 1 AND row = old.id;\n"
          "  DELETE FROM sync_clock WHERE entity = 3 AND field = old.id;\nEND;\n"
          "CREATE TRIGGER sync_bookmarks_forget AFTER DELETE ON bookmarks\nBEGIN\n"
          "  DELETE FROM sync_clock WHERE entity IN (2, 3) AND row = old.id;\nEND;\n";
  return text;
}

// The search takes the first match, so no earlier line of the schema text may begin this way. The
// leading newline belongs to the match and therefore opens the second half.
constexpr std::string_view kMarker = "\n-- Capture.";

} // namespace

// The language runs a static's initialiser once and makes other threads wait for it, so concurrent
// first calls are fine.
std::string_view schema10_text() {
  static const std::string text = build_schema10();
  return text;
}

Schema10Parts schema10_parts() {
  const std::string_view text = schema10_text();
  const auto cut = text.find(kMarker);
  if (cut == std::string_view::npos) {
    // The text is a constant of this file: a missing marker is a build fault.
    diag("the sync schema text has no capture marker");
    std::abort();
  }
  return {text.substr(0, cut), text.substr(cut)};
}

// SQLite cannot alter a trigger, so it is dropped and made again. The DROP has no IF EXISTS, so
// the batch fails unless step 10 has run. The insert and delete triggers do not depend on the
// field list and stay as they were.
std::string_view schema11_text() {
  static const std::string text = "-- Reading list fields travel from step 11.\nDROP TRIGGER sync_bookmarks_update;\n" +
                                  update_trigger("bookmarks", 2, kBookmarkFields11);
  return text;
}

// The list used here contains the step 11 fields too, so the new trigger fully replaces that one;
// site_name gets place 16.
std::string_view schema13_text() {
  static const std::string text =
      "-- The site's own name travels from step 13.\nDROP TRIGGER sync_bookmarks_update;\n" +
      update_trigger("bookmarks", 2, kBookmarkFields13);
  return text;
}

// Feeds had no triggers before, so nothing is dropped. sync_clock needs no change either, as its
// entity column is a plain integer.
std::string_view schema14_text() {
  static const std::string text = "-- Feeds travel from step 14.\n" + insert_trigger("feeds", 4) +
                                  update_trigger("feeds", 4, kFeedFields) + delete_trigger("feeds", "feed", kNow) +
                                  "CREATE TRIGGER sync_feeds_forget AFTER DELETE ON feeds\nBEGIN\n"
                                  "  DELETE FROM sync_clock WHERE entity = 4 AND row = old.id;\nEND;\n";
  return text;
}

// Shares its builder with step 10, so the two texts cannot drift apart. It drops nothing and fails
// if the old triggers still exist; SQLite removes a table's triggers when the table is dropped.
std::string_view links_capture_text() {
  static const std::string text = link_triggers();
  return text;
}

// Unlike steps 11 and 13, this one tolerates a library in which the update trigger is absent.
std::string_view schema15_text() {
  static const std::string text =
      "-- A collection's parent travels from step 15.\nDROP TRIGGER IF EXISTS sync_collections_update;\n" +
      update_trigger("collections", 0, kCollectionFields15);
  return text;
}

} // namespace tessalytack::sync
