#include "library_db/schema.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "sync/schema_text.hpp"

#include <fmt/format.h>

#include <string>

namespace tessalytack::library_db {

namespace {

// Step 1: the core tables. Their CREATE texts hold the two CHECK clauses that steps 8, 9, 10
// and 14 rewrite in place, character for character.
constexpr std::string_view kStep1 = R"sql(
CREATE TABLE collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  color TEXT,
  icon TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE tags (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
CREATE TABLE bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  url TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  description TEXT,
  image_url TEXT,
  favicon_url TEXT,
  domain TEXT NOT NULL,
  notes TEXT,
  is_favorite INTEGER NOT NULL DEFAULT 0,
  collection_id INTEGER REFERENCES collections(id) ON DELETE SET NULL,
  source TEXT CHECK (source IN ('app','chrome','edge','firefox','extension','bookmarklet','import')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  triaged_at TEXT,
  deleted_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE bookmark_tags (
  bookmark_id INTEGER NOT NULL REFERENCES bookmarks(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (bookmark_id, tag_id)
);
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain);
CREATE INDEX idx_bookmarks_fav ON bookmarks(is_favorite);
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id);
CREATE INDEX idx_bookmarks_created ON bookmarks(created_at DESC);
CREATE TABLE capture_receipts (
  request_id TEXT PRIMARY KEY,
  url TEXT NOT NULL,
  bookmark_id INTEGER NOT NULL,
  outcome TEXT NOT NULL
);
CREATE TABLE app_settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE tombstones (
  uid TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('bookmark','collection','tag')),
  deleted_at TEXT NOT NULL,
  purged_at TEXT NOT NULL
);
)sql";

// The full-text table. The library format asks for a contentless table with
// contentless_delete=1 (SQLite 3.43); Debian 12's SQLite 3.40 has no contentless_delete, so the
// table keeps its text as an ordinary FTS5 table with the same columns and tokenizer. Rows are
// still deleted by rowid, so the triggers are the same either way. One difference shows: a
// second row under a rowid is refused, so whoever re-indexes a bookmark deletes its row first,
// as the triggers do. This is the only place that differs.
constexpr std::string_view kSearchTable =
    "CREATE VIRTUAL TABLE bookmarks_search USING fts5(title, url, domain, description, notes, tags, "
    "tokenize='trigram');\n";

// One row per bookmark (trash included) in the form the index holds: no NULLs, the tag names
// joined by a blank, and "ё"/"Ё" written as "е"/"Е" so either spelling finds the other.
constexpr std::string_view kSearchSourceView = R"sql(
CREATE VIEW bookmarks_search_source AS
SELECT
  b.id AS id,
  replace(replace(b.title, 'ё', 'е'), 'Ё', 'Е') AS title,
  replace(replace(b.url, 'ё', 'е'), 'Ё', 'Е') AS url,
  replace(replace(b.domain, 'ё', 'е'), 'Ё', 'Е') AS domain,
  replace(replace(COALESCE(b.description, ''), 'ё', 'е'), 'Ё', 'Е') AS description,
  replace(replace(COALESCE(b.notes, ''), 'ё', 'е'), 'Ё', 'Е') AS notes,
  replace(replace(COALESCE((SELECT group_concat(t.name, ' ') FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id
                            WHERE bt.bookmark_id = b.id), ''), 'ё', 'е'), 'Ё', 'Е') AS tags
FROM bookmarks b;
)sql";

constexpr std::string_view kIndexRow =
    "  INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags)\n"
    "  SELECT id, title, url, domain, description, notes, tags FROM bookmarks_search_source WHERE id = {};\n";

std::string index_row(std::string_view id) { return fmt::format(fmt::runtime(kIndexRow), id); }

enum class Guard { None, Paused };

// A trigger that runs `body` when `when` holds (always, when empty).
std::string trigger(std::string_view name, std::string_view event, std::string_view when, const std::string& body) {
  const std::string condition = when.empty() ? std::string() : fmt::format("\nWHEN {}", when);
  return fmt::format("CREATE TRIGGER {} {}{}\nBEGIN\n{}END;\n", name, event, condition, body);
}

// A trigger of the full-text or sort-key upkeep. Guarded ones skip their work while indexing is
// paused, and zq_index_now notes the id for the caller.
std::string upkeep_trigger(std::string_view name, std::string_view event, Guard guard, std::string_view id,
                           const std::string& body) {
  return trigger(name, event, guard == Guard::Paused ? fmt::format("zq_index_now({})", id) : std::string(), body);
}

// The upkeep of steps 2 to 15, when one index held the tag names beside the texts.
std::string one_table_search_triggers(Guard guard) {
  const auto reindex = [](std::string_view id) {
    return fmt::format("  DELETE FROM bookmarks_search WHERE rowid = {};\n", id) + index_row(id);
  };
  std::string text;
  text += upkeep_trigger("bookmarks_search_insert", "AFTER INSERT ON bookmarks", guard, "new.id", index_row("new.id"));
  text += upkeep_trigger("bookmarks_search_update",
                         "AFTER UPDATE OF title, url, domain, description, notes ON bookmarks", guard, "new.id",
                         fmt::format("  DELETE FROM bookmarks_search WHERE rowid = old.id;\n") + index_row("new.id"));
  text += upkeep_trigger("bookmarks_search_delete", "AFTER DELETE ON bookmarks", guard, "old.id",
                         "  DELETE FROM bookmarks_search WHERE rowid = old.id;\n");
  text += upkeep_trigger("bookmarks_search_tag_link", "AFTER INSERT ON bookmark_tags", guard, "new.bookmark_id",
                         reindex("new.bookmark_id"));
  // Also runs for links removed by a cascade: the bookmark then has no source row, so nothing
  // is inserted again.
  text += upkeep_trigger("bookmarks_search_tag_unlink", "AFTER DELETE ON bookmark_tags", guard, "old.bookmark_id",
                         reindex("old.bookmark_id"));
  return text;
}

std::string one_table_tag_rename_trigger() {
  return upkeep_trigger(
      "bookmarks_search_tag_rename", "AFTER UPDATE OF name ON tags", Guard::None, "",
      "  DELETE FROM bookmarks_search WHERE rowid IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id);\n"
      "  INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags)\n"
      "  SELECT id, title, url, domain, description, notes, tags FROM bookmarks_search_source\n"
      "  WHERE id IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id);\n");
}

// The six triggers of the search upkeep from step 2 on, which steps 16 and 17 replace.
constexpr std::string_view kDropSearchTriggers = R"sql(
DROP TRIGGER bookmarks_search_insert;
DROP TRIGGER bookmarks_search_update;
DROP TRIGGER bookmarks_search_delete;
DROP TRIGGER bookmarks_search_tag_link;
DROP TRIGGER bookmarks_search_tag_unlink;
DROP TRIGGER bookmarks_search_tag_rename;
)sql";

// From step 16 the tag names have an index of their own, so that a tag change re-indexes a
// few characters rather than every text of the bookmark. A bookmark without tags has no row
// there. The texts and the tag names are taken from the source view as before.
constexpr std::string_view kSplitSearchTables = R"sql(
DROP TABLE bookmarks_search;
CREATE VIRTUAL TABLE bookmarks_search USING fts5(title, url, domain, description, notes, tokenize='trigram');
CREATE VIRTUAL TABLE bookmarks_search_tags USING fts5(tags, tokenize='trigram');
)sql";

constexpr std::string_view kIndexTexts =
    "  INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes)\n"
    "  SELECT id, title, url, domain, description, notes FROM bookmarks_search_source WHERE id = {};\n";

constexpr std::string_view kIndexTags =
    "  INSERT INTO bookmarks_search_tags (rowid, tags)\n"
    "  SELECT id, tags FROM bookmarks_search_source WHERE id = {} AND tags <> '';\n";

std::string index_texts(std::string_view id) { return fmt::format(fmt::runtime(kIndexTexts), id); }

std::string reindex_tags(std::string_view id) {
  return fmt::format("  DELETE FROM bookmarks_search_tags WHERE rowid = {};\n", id) +
         fmt::format(fmt::runtime(kIndexTags), id);
}

std::string search_triggers() {
  constexpr Guard guard = Guard::Paused;
  std::string text;
  // A new bookmark has no tag links yet.
  text +=
      upkeep_trigger("bookmarks_search_insert", "AFTER INSERT ON bookmarks", guard, "new.id", index_texts("new.id"));
  text +=
      upkeep_trigger("bookmarks_search_update", "AFTER UPDATE OF title, url, domain, description, notes ON bookmarks",
                     guard, "new.id", "  DELETE FROM bookmarks_search WHERE rowid = old.id;\n" + index_texts("new.id"));
  text += upkeep_trigger("bookmarks_search_delete", "AFTER DELETE ON bookmarks", guard, "old.id",
                         "  DELETE FROM bookmarks_search WHERE rowid = old.id;\n"
                         "  DELETE FROM bookmarks_search_tags WHERE rowid = old.id;\n");
  text += upkeep_trigger("bookmarks_search_tag_link", "AFTER INSERT ON bookmark_tags", guard, "new.bookmark_id",
                         reindex_tags("new.bookmark_id"));
  // Also runs for links removed by a cascade: the bookmark then has no source row, so nothing
  // is inserted again.
  text += upkeep_trigger("bookmarks_search_tag_unlink", "AFTER DELETE ON bookmark_tags", guard, "old.bookmark_id",
                         reindex_tags("old.bookmark_id"));
  // Never guarded: a renamed tag re-indexes its bookmarks even while indexing is paused.
  text +=
      upkeep_trigger("bookmarks_search_tag_rename", "AFTER UPDATE OF name ON tags", Guard::None, "",
                     "  DELETE FROM bookmarks_search_tags WHERE rowid IN\n"
                     "    (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id);\n"
                     "  INSERT INTO bookmarks_search_tags (rowid, tags)\n"
                     "  SELECT id, tags FROM bookmarks_search_source\n"
                     "  WHERE id IN (SELECT bookmark_id FROM bookmark_tags WHERE tag_id = new.id) AND tags <> '';\n");
  return text;
}

std::string build_step16() {
  return std::string(kDropSearchTriggers) + std::string(kSplitSearchTables) + search_triggers() +
         "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes)\n"
         "  SELECT id, title, url, domain, description, notes FROM bookmarks_search_source;\n"
         "INSERT INTO bookmarks_search_tags (rowid, tags)\n"
         "  SELECT id, tags FROM bookmarks_search_source WHERE tags <> '';\n";
}

// From step 17 the text index reads its texts from the source view instead of keeping a copy
// of them (external content), which roughly halves the file. Such an index forgets a row only
// when told the texts it was made from, so the update and delete triggers hand it the old
// values, folded as the view folds them, and do so even while indexing is paused: afterwards
// the old values are gone. They do it only for a bookmark the index holds (a row in its
// docsize table), so that a bookmark first written during a pause is never taken out before
// it was put in. Whoever re-indexes after a pause inserts just the bookmarks the index lacks.
// Tag names get an index of their own, one row per tag, so that linking a tag to ten thousand
// bookmarks writes nothing to any full-text index.
// The view folds each text in one call instead of two replace() calls per column, which took a
// sixth of an import's indexing.
constexpr std::string_view kExternalSearchTables = R"sql(
DROP TABLE bookmarks_search;
DROP TABLE bookmarks_search_tags;
DROP VIEW bookmarks_search_source;
CREATE VIEW bookmarks_search_source AS
SELECT
  b.id AS id,
  zq_search_text(b.title) AS title,
  zq_search_text(b.url) AS url,
  zq_search_text(b.domain) AS domain,
  zq_search_text(b.description) AS description,
  zq_search_text(b.notes) AS notes,
  zq_search_text((SELECT group_concat(t.name, ' ') FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id
                  WHERE bt.bookmark_id = b.id)) AS tags
FROM bookmarks b;
CREATE VIRTUAL TABLE bookmarks_search USING fts5(title, url, domain, description, notes,
  content='bookmarks_search_source', content_rowid='id', tokenize='trigram');
CREATE VIRTUAL TABLE tags_search USING fts5(name, tokenize='trigram');
)sql";

// Takes the bookmark `row` (old) out of the text index, if the index holds it, with its texts
// folded as the view folds them.
std::string unindex_texts(std::string_view row) {
  return fmt::format(
      "  INSERT INTO bookmarks_search (bookmarks_search, rowid, title, url, domain, description, notes)\n"
      "  SELECT 'delete', {0}.id, zq_search_text({0}.title), zq_search_text({0}.url), zq_search_text({0}.domain),\n"
      "    zq_search_text({0}.description), zq_search_text({0}.notes)\n"
      "  FROM bookmarks_search_docsize WHERE id = {0}.id;\n",
      row);
}

std::string external_search_triggers() {
  std::string text;
  text += upkeep_trigger("bookmarks_search_insert", "AFTER INSERT ON bookmarks", Guard::Paused, "new.id",
                         index_texts("new.id"));
  // Unguarded: the old texts leave the index now, paused or not; the new ones enter it unless
  // indexing is paused.
  text +=
      upkeep_trigger("bookmarks_search_update", "AFTER UPDATE OF title, url, domain, description, notes ON bookmarks",
                     Guard::None, "", unindex_texts("old") + index_texts("new.id AND zq_index_now(new.id)"));
  // zq_index_seen only notes the bookmark as changed; it never skips.
  text +=
      trigger("bookmarks_search_delete", "AFTER DELETE ON bookmarks", "zq_index_seen(old.id)", unindex_texts("old"));
  const std::string index_tag = "  INSERT INTO tags_search (rowid, name) VALUES (new.id, zq_search_text(new.name));\n";
  text += upkeep_trigger("tags_search_insert", "AFTER INSERT ON tags", Guard::None, "", index_tag);
  text += upkeep_trigger("tags_search_update", "AFTER UPDATE OF name ON tags", Guard::None, "",
                         "  DELETE FROM tags_search WHERE rowid = old.id;\n" + index_tag);
  text += upkeep_trigger("tags_search_delete", "AFTER DELETE ON tags", Guard::None, "",
                         "  DELETE FROM tags_search WHERE rowid = old.id;\n");
  return text;
}

std::string build_step17() {
  return std::string(kDropSearchTriggers) + std::string(kExternalSearchTables) + external_search_triggers() +
         "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('rebuild');\n"
         "INSERT INTO tags_search (rowid, name) SELECT id, zq_search_text(name) FROM tags;\n";
}

std::string sort_triggers(Guard guard) {
  const std::string body = "  UPDATE bookmarks SET title_key = zq_sort_key(new.title), site_key = "
                           "zq_site_key(new.domain) WHERE id = new.id;\n";
  return upkeep_trigger("bookmarks_sort_insert", "AFTER INSERT ON bookmarks", guard, "new.id", body) +
         upkeep_trigger("bookmarks_sort_update", "AFTER UPDATE OF title, domain ON bookmarks", guard, "new.id", body);
}

std::string build_step2() {
  return std::string(kSearchTable) + std::string(kSearchSourceView) + one_table_search_triggers(Guard::None) +
         one_table_tag_rename_trigger() +
         "INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes, tags)\n"
         "  SELECT * FROM bookmarks_search_source;\n"
         "DROP INDEX idx_bookmarks_created;\n"
         "CREATE INDEX idx_bookmarks_order ON bookmarks(created_at, id);\n";
}

constexpr std::string_view kStep3 = "CREATE INDEX idx_bookmarks_inbox ON bookmarks(created_at, id) WHERE triaged_at IS "
                                    "NULL;\n";

constexpr std::string_view kStep4 = R"sql(
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain, deleted_at);
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id, deleted_at);
CREATE INDEX idx_bookmarks_trash ON bookmarks(deleted_at, id) WHERE deleted_at IS NOT NULL;
)sql";

constexpr std::string_view kStep5 = R"sql(
ALTER TABLE bookmarks ADD COLUMN url_key TEXT;
CREATE INDEX idx_bookmarks_url_key ON bookmarks(url_key) WHERE deleted_at IS NULL;
CREATE TABLE duplicates_dismissed (
  url_key TEXT NOT NULL,
  uid TEXT NOT NULL,
  dismissed_at TEXT NOT NULL,
  PRIMARY KEY (url_key, uid)
) WITHOUT ROWID;
)sql";

constexpr std::string_view kStep6 = R"sql(
CREATE TABLE link_checks (
  bookmark_id INTEGER PRIMARY KEY REFERENCES bookmarks(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  checked_at TEXT NOT NULL,
  outcome TEXT NOT NULL CHECK (outcome IN ('ok','gone','moved','failed','local')),
  status INTEGER,
  reason TEXT,
  target TEXT
);
CREATE INDEX idx_link_checks_outcome ON link_checks(outcome) WHERE outcome IN ('gone','moved','failed');
)sql";

// The partial indexes that leave the trash out still carry deleted_at: SQLite answers from an
// index alone only when it holds every column the query names, its condition's included.
constexpr std::string_view kStep7Indexes = R"sql(
ALTER TABLE collections ADD COLUMN position INTEGER;
ALTER TABLE bookmarks ADD COLUMN title_key BLOB;
ALTER TABLE bookmarks ADD COLUMN site_key BLOB;
CREATE INDEX idx_bookmarks_title ON bookmarks(title_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_site ON bookmarks(site_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_order;
CREATE INDEX idx_bookmarks_order ON bookmarks(created_at, id, deleted_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_inbox;
CREATE INDEX idx_bookmarks_inbox ON bookmarks(created_at, id, triaged_at, deleted_at, source)
  WHERE triaged_at IS NULL AND deleted_at IS NULL;
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id, deleted_at, created_at, id);
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain, deleted_at, created_at, id);
DROP INDEX idx_bookmarks_fav;
CREATE INDEX idx_bookmarks_favorites ON bookmarks(created_at, id, is_favorite, deleted_at)
  WHERE is_favorite = 1 AND deleted_at IS NULL;
CREATE INDEX idx_bookmark_tags_tag ON bookmark_tags(tag_id, bookmark_id);
)sql";

std::string build_step7() { return std::string(kStep7Indexes) + sort_triggers(Guard::None); }

constexpr std::string_view kStep8 = "ALTER TABLE bookmarks ADD COLUMN source_name TEXT;\n";

constexpr std::string_view kStep11 = R"sql(
ALTER TABLE bookmarks ADD COLUMN reading_at TEXT;
ALTER TABLE bookmarks ADD COLUMN reading_progress REAL NOT NULL DEFAULT 0 CHECK (reading_progress BETWEEN 0 AND 1);
ALTER TABLE bookmarks ADD COLUMN read_at TEXT;
CREATE INDEX idx_bookmarks_reading ON bookmarks(reading_at, read_at, id, deleted_at)
  WHERE reading_at IS NOT NULL AND deleted_at IS NULL;
)sql";

constexpr std::string_view kStep12 = R"sql(
CREATE TABLE offline_copies (
  bookmark_id INTEGER PRIMARY KEY REFERENCES bookmarks(id) ON DELETE CASCADE,
  saved_at TEXT NOT NULL,
  url TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  images INTEGER NOT NULL,
  words INTEGER NOT NULL
);
)sql";

constexpr std::string_view kStep13 = "ALTER TABLE bookmarks ADD COLUMN site_name TEXT;\n";

constexpr std::string_view kStep14 = R"sql(
CREATE TABLE feeds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  uid TEXT NOT NULL UNIQUE,
  url TEXT NOT NULL UNIQUE,
  title TEXT,
  destination TEXT NOT NULL DEFAULT 'feeds' CHECK (typeof(destination) = 'text'),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

constexpr std::string_view kStep15 = R"sql(
ALTER TABLE collections ADD COLUMN parent_id INTEGER REFERENCES collections(id) ON DELETE SET NULL;
CREATE INDEX idx_collections_parent ON collections(parent_id);
)sql";

// Step 18 makes the library smaller and a move to the trash cheaper.
// The tag links become a table keyed by the pair itself: a table with row ids kept each link
// three times (the rows, the unique pair, the index by tag). Dropping the old table drops its
// capture triggers, which the step makes again. The search source view names the table, so the
// rename must not look into views and triggers, which would find the old name missing.
// The domain index leaves the trash out, as every query by domain does; the collection index
// leaves out the bookmarks in no collection, which no query reads through it (every use names a
// collection, and a deleted collection finds its bookmarks the same way).
constexpr std::string_view kStep18 = R"sql(
CREATE TABLE bookmark_tags_by_pair (
  bookmark_id INTEGER NOT NULL REFERENCES bookmarks(id) ON DELETE CASCADE,
  tag_id INTEGER NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  PRIMARY KEY (bookmark_id, tag_id)
) WITHOUT ROWID;
INSERT INTO bookmark_tags_by_pair (bookmark_id, tag_id)
  SELECT bookmark_id, tag_id FROM bookmark_tags ORDER BY bookmark_id, tag_id;
DROP TABLE bookmark_tags;
PRAGMA legacy_alter_table = ON;
ALTER TABLE bookmark_tags_by_pair RENAME TO bookmark_tags;
PRAGMA legacy_alter_table = OFF;
CREATE INDEX idx_bookmark_tags_tag ON bookmark_tags(tag_id, bookmark_id);
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain, created_at, id, deleted_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id, deleted_at, created_at, id)
  WHERE collection_id IS NOT NULL;
)sql";

// Step 19 makes five of the bookmark indexes smaller without changing the order any query reads
// from them. Every index entry ends with the row id already, so naming id among the columns kept
// it twice, about four bytes an entry; ties are now broken by that trailing row id, which needs
// nothing between the order's last column and the id:
// - the trash and collection indexes keep their columns, less the id;
// - the domain index takes deleted_at before the time, as the collection index has it, where a
//   query's "deleted_at IS NULL" fixes it like the domain;
// - the title and site indexes hold the key descending and the time ascending, so that walked
//   backwards they give the key ascending, then the newest and the higher id first, as before,
//   and no longer carry deleted_at. Their condition still lets the page's statements use them,
//   and a list of ids in those orders still reads no row of the table: SQLite seeks the row only
//   for a column the index lacks.
// The newest-first, inbox and favourite indexes keep deleted_at: the counts are answered from
// them alone, which SQLite 3.40 does only when they hold every column the count names.
constexpr std::string_view kStep19 = R"sql(
DROP INDEX idx_bookmarks_title;
CREATE INDEX idx_bookmarks_title ON bookmarks(title_key DESC, created_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_site;
CREATE INDEX idx_bookmarks_site ON bookmarks(site_key DESC, created_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_domain;
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain, deleted_at, created_at) WHERE deleted_at IS NULL;
DROP INDEX idx_bookmarks_collection;
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id, deleted_at, created_at)
  WHERE collection_id IS NOT NULL;
DROP INDEX idx_bookmarks_trash;
CREATE INDEX idx_bookmarks_trash ON bookmarks(deleted_at) WHERE deleted_at IS NOT NULL;
)sql";

// Step 10 gives the upkeep triggers their pause guard; the tag-rename trigger stays as it is.
std::string build_guarded_upkeep() {
  return "DROP TRIGGER bookmarks_search_insert;\n"
         "DROP TRIGGER bookmarks_search_update;\n"
         "DROP TRIGGER bookmarks_search_delete;\n"
         "DROP TRIGGER bookmarks_search_tag_link;\n"
         "DROP TRIGGER bookmarks_search_tag_unlink;\n"
         "DROP TRIGGER bookmarks_sort_insert;\n"
         "DROP TRIGGER bookmarks_sort_update;\n" +
         one_table_search_triggers(Guard::Paused) + sort_triggers(Guard::Paused);
}

std::expected<void, db::DbError> run_hook(db::Connection& connection, const SchemaStepData::Hook& hook) {
  if (hook)
    return hook(connection);
  return {};
}

} // namespace

std::expected<void, db::DbError> run_schema_step_work(db::Connection& connection, int step,
                                                      const SchemaStepData& data) {
  switch (step) {
  case 1:
    return run_hook(connection, data.seed_new_library);
  case 5:
    return run_hook(connection, data.fill_url_keys);
  case 8:
    return rewrite_table_check(connection, "bookmarks", "'extension','bookmarklet','import'))",
                               "'extension','bookmarklet','import','mcp'))",
                               "the bookmarks table is not the one schema 1 made");
  case 9:
    return rewrite_table_check(connection, "bookmarks", "'extension','bookmarklet','import','mcp'))",
                               "'extension','bookmarklet','import','mcp','safari'))",
                               "the bookmarks table is not the one schema 8 made");
  case 10: {
    TRY(rewrite_table_check(connection, "bookmarks",
                            "CHECK (source IN "
                            "('app','chrome','edge','firefox','extension','bookmarklet','import','mcp','safari'))",
                            "CHECK (typeof(source) IN ('text','null'))",
                            "the bookmarks table is not the one schema 9 made"));
    const auto parts = sync::schema10_parts();
    TRY(connection.execute_batch(parts.tables));
    // Before the capture triggers exist, so filling the keys records no changes.
    TRY(run_hook(connection, data.fill_position_keys));
    TRY(connection.execute_batch(parts.capture));
    static const std::string guarded = build_guarded_upkeep();
    return connection.execute_batch(guarded);
  }
  case 11:
    return connection.execute_batch(sync::schema11_text());
  case 13:
    return connection.execute_batch(sync::schema13_text());
  case 14:
    TRY(rewrite_table_check(connection, "tombstones", "CHECK (kind IN ('bookmark','collection','tag'))",
                            "CHECK (kind IN ('bookmark','collection','tag','feed'))",
                            "the tombstones table is not the one schema 10 left"));
    TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM tombstones"));
    return connection.execute_batch(sync::schema14_text());
  case 15:
    // The capture trigger goes first, so the colour clean-up is not recorded as a change.
    TRY(connection.execute_batch("DROP TRIGGER IF EXISTS sync_collections_update;"));
    TRY(execute(connection, "UPDATE collections SET color = NULL WHERE color IS NOT NULL AND color NOT IN "
                            "('terracotta', 'green', 'ochre', 'blue', 'lilac')"));
    return connection.execute_batch(sync::schema15_text());
  case 18:
    return connection.execute_batch(sync::links_capture_text());
  default:
    return {};
  }
}

std::string_view library_step_sql(int step) {
  static const std::string step2 = build_step2();
  static const std::string step7 = build_step7();
  static const std::string step16 = build_step16();
  static const std::string step17 = build_step17();
  switch (step) {
  case 1:
    return kStep1;
  case 2:
    return step2;
  case 3:
    return kStep3;
  case 4:
    return kStep4;
  case 5:
    return kStep5;
  case 6:
    return kStep6;
  case 7:
    return step7;
  case 8:
    return kStep8;
  case 11:
    return kStep11;
  case 12:
    return kStep12;
  case 13:
    return kStep13;
  case 14:
    return kStep14;
  case 15:
    return kStep15;
  case 16:
    return step16;
  case 17:
    return step17;
  case 18:
    return kStep18;
  case 19:
    return kStep19;
  default:
    return {};
  }
}

std::expected<void, db::DbError> run_schema_steps(db::Connection& connection, int from, int to,
                                                  const SchemaStepData& data) {
  for (int step = from + 1; step <= to; ++step) {
    const std::string_view sql = library_step_sql(step);
    if (!sql.empty()) {
      auto ran = connection.execute_batch(sql);
      if (!ran)
        return std::unexpected(db::DbError::from_sqlite(
            ran.error().code, fmt::format("schema step {} failed: {}: {}", step, ran.error().message, sql)));
    }
    TRY(run_schema_step_work(connection, step, data));
  }
  return {};
}

std::expected<void, db::DbError> rewrite_table_check(db::Connection& connection, std::string_view table,
                                                     std::string_view old_fragment, std::string_view new_fragment,
                                                     std::string_view message) {
  std::string sql = TRY(
      db::query_value<std::string>(connection, "SELECT sql FROM sqlite_schema WHERE type='table' AND name=?1", table));
  const auto at = sql.find(old_fragment);
  if (at == std::string::npos || sql.find(old_fragment, at + 1) != std::string::npos)
    return std::unexpected(db::DbError::of(db::DbErrorKind::Schema, std::string(message)));
  const std::int64_t version = TRY(db::pragma_value<std::int64_t>(connection, "schema_version"));
  TRY(connection.execute_batch("PRAGMA writable_schema = 1"));
  sql.replace(at, old_fragment.size(), new_fragment);
  auto stored = execute(connection, "UPDATE sqlite_schema SET sql=?1 WHERE type='table' AND name=?2", sql, table);
  if (!stored) {
    (void)connection.execute_batch("PRAGMA writable_schema = 0");
    return std::unexpected(std::move(stored).error());
  }
  // A new schema version makes every connection read the schema again.
  TRY(connection.execute_batch(fmt::format("PRAGMA schema_version = {}", version + 1)));
  return connection.execute_batch("PRAGMA writable_schema = 0");
}

} // namespace tessalytack::library_db
