#include "support/library_schema.hpp"

#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_db/schema.hpp"
#include "library_state/library_connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::testing {

// The schema steps and the version number are written in one transaction, so no other connection
// sees a library with tables but version 0, or the reverse. The connection comes back with that
// transaction committed.
db::Connection open_fresh_library(const std::filesystem::path& path) {
  auto opened = library_state::open_library_connection(path, db::OpenMode::ReadWriteCreate);
  EXPECT_TRUE(opened) << opened.error().message;
  db::Connection connection = std::move(*opened);
  auto transaction = db::Transaction::begin(connection, db::TransactionBehavior::Deferred);
  EXPECT_TRUE(transaction);
  // Starting from version 0 runs the whole chain of steps on the empty database, the same chain
  // that expect_current_library_schema later judges by its result.
  auto built = library_db::run_schema_steps(connection, 0, library_db::kLibrarySchemaVersion, {});
  EXPECT_TRUE(built) << built.error().message;
  EXPECT_TRUE(connection.execute_batch(fmt::format("PRAGMA user_version = {}", library_db::kLibrarySchemaVersion)));
  EXPECT_TRUE(transaction->commit());
  return connection;
}

namespace {

// FTS5's own check; with rank 1 it also compares the text index with the bookmarks it reads
// its texts from, which catches an index still holding a text the row no longer has.
std::expected<void, db::DbError> check_index(db::Connection& connection, std::string_view table) {
  // An FTS5 command is written as an insert into the column named after the table itself, hence
  // {0} twice: INSERT INTO tags_search (tags_search, rank) VALUES ('integrity-check', 1). It
  // stores no row; a mismatch comes back as an error of the statement.
  return connection.execute_batch(fmt::format("INSERT INTO {0} ({0}, rank) VALUES ('integrity-check', 1)", table));
}

} // namespace

// Adds four one-way differences and the result of FTS5's check; 0 means in step. With bookmarks 1,
// 2, 3 and indexed ids 2, 3, 4, id 1 is lacking and id 4 is left over, which gives 2 before the
// check adds its own. A tag whose indexed name is outdated counts twice, once in each direction,
// because the pair of id and name differs on both sides.
std::int64_t stale_search_rows(db::Connection& connection) {
  const std::string bookmark_ids = "SELECT id FROM bookmarks";
  // The _docsize table has one row per indexed document. Selecting rowids from bookmarks_search
  // itself would not do: without a MATCH, an external-content FTS5 table answers from its content
  // view and so would list the bookmarks again.
  const std::string indexed_ids = "SELECT id FROM bookmarks_search_docsize";
  // tags_search is compared with the converted name, not the raw one. zq_search_text is not built
  // into SQLite, so the connection passed in must have it registered.
  const std::string tag_names = "SELECT id, zq_search_text(name) FROM tags";
  const std::string indexed_names = "SELECT rowid, name FROM tags_search";
  // EXCEPT gives the rows of a that b lacks and says nothing of the reverse, so each pair is asked
  // about both ways round.
  const auto differing = [](const std::string& a, const std::string& b) {
    return fmt::format("(SELECT count(*) FROM ({} EXCEPT {}))", a, b);
  };
  auto stale = db::query_value<std::int64_t>(
      connection, fmt::format("SELECT {} + {} + {} + {}", differing(bookmark_ids, indexed_ids),
                              differing(indexed_ids, bookmark_ids), differing(tag_names, indexed_names),
                              differing(indexed_names, tag_names)));
  EXPECT_TRUE(stale) << stale.error().message;
  // The id comparison cannot see a bookmark that is indexed under the right id with an outdated
  // text; the integrity check can. It adds 1 however many texts are wrong, so the total is a
  // measure of being out of step, not an exact number of rows.
  return stale.value_or(-1) + (check_index(connection, "bookmarks_search") ? 0 : 1);
}

// Both indexes are checked even when the first fails, and the table name in the message tells them
// apart.
void expect_search_indexes_sound(db::Connection& connection) {
  for (const char* table : {"bookmarks_search", "tags_search"}) {
    auto checked = check_index(connection, table);
    EXPECT_TRUE(checked) << table << ": " << checked.error().message;
  }
}

namespace {

// One column as PRAGMA table_xinfo reports it: "name TYPE [NOT NULL] [DEFAULT x] [PK n]".
std::vector<std::string> columns_of(db::Connection& connection, const std::string& table) {
  // hidden = 0 leaves out generated columns and the extra hidden columns that FTS5 gives its
  // tables, so a search table lists just its text columns. ORDER BY cid keeps declaration order,
  // which makes the comparison sensitive to column order. "notnull" is quoted because it is also
  // an SQL keyword.
  auto rows = db::query_rows(
      connection,
      "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?1) WHERE hidden = 0 ORDER BY cid",
      [](const db::Row& row) -> std::expected<std::string, db::DbError> {
        // A column declared without a type yields an empty type, and the space after the name
        // stays. That is why the expectations hold "title " with a trailing space and "value  NOT
        // NULL" with two.
        std::string text = fmt::format("{} {}", TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)));
        if (TRY(row.get<bool>(2)))
          text += " NOT NULL";
        // The default arrives as SQL source text, so a string keeps its quotes: DEFAULT 'feeds'.
        // It is NULL when the column declares none.
        if (const auto fallback = TRY(row.get<std::optional<std::string>>(3)))
          text += " DEFAULT " + *fallback;
        // pk is the column's place in the primary key counted from 1, or 0 outside it. A
        // two-column key therefore reads "PK 1" and "PK 2", and swapping its columns shows up.
        if (const auto pk = TRY(row.get<std::int64_t>(4)); pk != 0)
          text += fmt::format(" PK {}", pk);
        return text;
      },
      table);
  EXPECT_TRUE(rows) << rows.error().message;
  // After a failed query the empty list also differs from the expected columns, so the caller's
  // comparison names the table concerned.
  return rows ? *rows : std::vector<std::string>{};
}

// Foreign keys as "column -> table(column) ON DELETE action".
std::set<std::string> foreign_keys_of(db::Connection& connection, const std::string& table) {
  auto rows = db::query_rows(
      connection, "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)",
      [](const db::Row& row) -> std::expected<std::string, db::DbError> {
        return fmt::format("{} -> {}({}) ON DELETE {}", TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                           TRY(row.get<std::string>(2)), TRY(row.get<std::string>(3)));
      },
      table);
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
}

// An index as "table(col, col DESC) WHERE condition", from its key columns and stored text.
std::string index_of(db::Connection& connection, const std::string& name) {
  // SQLite appends the rowid or primary key columns to an index to find the row; key = 1 drops
  // these and leaves the columns the index was declared with. seqno keeps their order, which
  // decides the queries an index can serve.
  auto keys = db::query_rows(
      connection, "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
      [](const db::Row& row) -> std::expected<std::string, db::DbError> {
        return TRY(row.get<std::string>(0)) + (TRY(row.get<bool>(1)) ? " DESC" : "");
      },
      name);
  auto stored = db::query_row(
      connection, "SELECT tbl_name, sql FROM sqlite_schema WHERE type = 'index' AND name = ?1",
      [](const db::Row& row) -> std::expected<std::pair<std::string, std::string>, db::DbError> {
        return std::pair{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1))};
      },
      name);
  EXPECT_TRUE(keys && stored) << name;
  // An empty string matches no expected definition, so the set comparison in the caller fails as
  // well.
  if (!keys || !stored)
    return {};
  std::string text = fmt::format("{}({})", stored->first, fmt::join(*keys, ", "));
  std::string sql = stored->second;
  // Line breaks become spaces first, so that " WHERE " is found even where the stored statement
  // breaks the line around the word. An index without a condition keeps just its "table(columns)"
  // form.
  for (auto& c : sql)
    if (c == '\n')
      c = ' ';
  if (const auto where = sql.find(" WHERE "); where != std::string::npos) {
    // The condition with its runs of spaces folded to one.
    text += " WHERE";
    // " WHERE " has seven characters, so where + 6 starts at its last space. The text then ends in
    // "E", so that space is kept, and a further one is skipped because the text already ends in a
    // space: "WHERE   a = 1" becomes "WHERE a = 1".
    for (const char c : std::string_view(sql).substr(where + 6))
      if (c != ' ' || text.back() != ' ')
        text += c;
  }
  return text;
}

// The sqlite_autoindex_ entries are made by SQLite for UNIQUE and PRIMARY KEY constraints and have
// no stored SQL, which index_of needs. Other internal names, such as sqlite_sequence, do come
// through and must be expected by the caller.
std::set<std::string> names_of(db::Connection& connection, std::string_view type) {
  auto rows = db::query_rows(connection,
                             "SELECT name FROM sqlite_schema WHERE type = ?1 AND name NOT LIKE 'sqlite_autoindex_%'",
                             db::column<std::string>(0), type);
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? std::set<std::string>(rows->begin(), rows->end()) : std::set<std::string>{};
}

std::string stored_sql(db::Connection& connection, std::string_view name) {
  auto sql = db::query_value<std::string>(connection, "SELECT sql FROM sqlite_schema WHERE name = ?1", name);
  EXPECT_TRUE(sql) << name;
  return sql ? *sql : std::string();
}

// Columns are a vector because their order counts; foreign keys are a set because theirs does not.
struct TableCase {
  std::string table;
  std::vector<std::string> columns;
  std::set<std::string> foreign_keys;
};

// Entries must be spelled exactly as columns_of and foreign_keys_of build them, spaces included. A
// schema step that adds or changes a column, key or table needs the same change here, with a new
// column at the place where SQLite lists it. The order of the tables themselves is free.
const std::vector<TableCase>& expected_tables() {
  static const std::vector<TableCase> tables = {
      {"collections",
       {"id INTEGER PK 1", "uid TEXT NOT NULL", "name TEXT NOT NULL", "color TEXT", "icon TEXT",
        "created_at TEXT NOT NULL", "position INTEGER", "position_key TEXT", "parent_id INTEGER"},
       {"parent_id -> collections(id) ON DELETE SET NULL"}},
      {"tags", {"id INTEGER PK 1", "uid TEXT NOT NULL", "name TEXT NOT NULL", "created_at TEXT NOT NULL"}, {}},
      {"bookmarks",
       {"id INTEGER PK 1",
        "uid TEXT NOT NULL",
        "url TEXT NOT NULL",
        "title TEXT NOT NULL",
        "description TEXT",
        "image_url TEXT",
        "favicon_url TEXT",
        "domain TEXT NOT NULL",
        "notes TEXT",
        "is_favorite INTEGER NOT NULL DEFAULT 0",
        "collection_id INTEGER",
        "source TEXT",
        "created_at TEXT NOT NULL",
        "updated_at TEXT NOT NULL",
        "triaged_at TEXT",
        "deleted_at TEXT",
        "revision INTEGER NOT NULL DEFAULT 1",
        "url_key TEXT",
        "title_key BLOB",
        "site_key BLOB",
        "source_name TEXT",
        "reading_at TEXT",
        "reading_progress REAL NOT NULL DEFAULT 0",
        "read_at TEXT",
        "site_name TEXT"},
       {"collection_id -> collections(id) ON DELETE SET NULL"}},
      {"bookmark_tags",
       {"bookmark_id INTEGER NOT NULL PK 1", "tag_id INTEGER NOT NULL PK 2"},
       {"bookmark_id -> bookmarks(id) ON DELETE CASCADE", "tag_id -> tags(id) ON DELETE CASCADE"}},
      {"capture_receipts",
       {"request_id TEXT PK 1", "url TEXT NOT NULL", "bookmark_id INTEGER NOT NULL", "outcome TEXT NOT NULL"},
       {}},
      {"app_settings", {"key TEXT PK 1", "value TEXT NOT NULL"}, {}},
      {"tombstones",
       {"uid TEXT PK 1", "kind TEXT NOT NULL", "deleted_at TEXT NOT NULL", "purged_at TEXT NOT NULL", "hlc INTEGER",
        "origin INTEGER", "counter INTEGER", "merged_into TEXT"},
       {}},
      {"duplicates_dismissed",
       {"url_key TEXT NOT NULL PK 1", "uid TEXT NOT NULL PK 2", "dismissed_at TEXT NOT NULL"},
       {}},
      {"link_checks",
       {"bookmark_id INTEGER PK 1", "url TEXT NOT NULL", "checked_at TEXT NOT NULL", "outcome TEXT NOT NULL",
        "status INTEGER", "reason TEXT", "target TEXT"},
       {"bookmark_id -> bookmarks(id) ON DELETE CASCADE"}},
      {"offline_copies",
       {"bookmark_id INTEGER PK 1", "saved_at TEXT NOT NULL", "url TEXT NOT NULL", "bytes INTEGER NOT NULL",
        "images INTEGER NOT NULL", "words INTEGER NOT NULL"},
       {"bookmark_id -> bookmarks(id) ON DELETE CASCADE"}},
      {"feeds",
       {"id INTEGER PK 1", "uid TEXT NOT NULL", "url TEXT NOT NULL", "title TEXT",
        "destination TEXT NOT NULL DEFAULT 'feeds'", "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"},
       {}},
      {"sync_meta", {"key TEXT NOT NULL PK 1", "value  NOT NULL"}, {}},
      {"sync_origins", {"id INTEGER PK 1", "origin TEXT NOT NULL"}, {}},
      {"sync_vector", {"origin INTEGER PK 1", "counter INTEGER NOT NULL"}, {}},
      {"sync_clock",
       {"entity INTEGER NOT NULL PK 1", "row INTEGER NOT NULL PK 2", "field INTEGER NOT NULL PK 3",
        "hlc INTEGER NOT NULL", "origin INTEGER NOT NULL", "counter INTEGER NOT NULL"},
       {}},
      {"bookmarks_search", {"title ", "url ", "domain ", "description ", "notes "}, {}},
      {"tags_search", {"name "}, {}},
  };
  return tables;
}

} // namespace

// Names are compared as complete sets, so an object too many fails just as a missing one does. A
// new table, index, view or trigger must therefore be added to the lists here or in
// expected_tables.
void expect_current_library_schema(db::Connection& connection) {
  EXPECT_EQ(db::pragma_value<std::int64_t>(connection, "user_version"), library_db::kLibrarySchemaVersion);

  // Collects each expected name along the way, for the comparison with the tables that really
  // exist further down.
  std::set<std::string> tables;
  for (const auto& expected : expected_tables()) {
    tables.insert(expected.table);
    EXPECT_EQ(columns_of(connection, expected.table), expected.columns) << expected.table;
    EXPECT_EQ(foreign_keys_of(connection, expected.table), expected.foreign_keys) << expected.table;
  }
  // The full-text tables' own storage: the text index reads its texts from the bookmarks, so it
  // has no _content table of its own.
  for (const char* shadow : {"_data", "_idx", "_docsize", "_config"})
    tables.insert(std::string("bookmarks_search") + shadow);
  // tags_search does have a _content table: FTS5 keeps its own copy of the texts when no content
  // option names another source.
  for (const char* shadow : {"_data", "_idx", "_content", "_docsize", "_config"})
    tables.insert(std::string("tags_search") + shadow);
  // SQLite creates this table by itself as soon as a table uses AUTOINCREMENT.
  tables.insert("sqlite_sequence");
  EXPECT_EQ(names_of(connection, "table"), tables);
  EXPECT_EQ(names_of(connection, "view"), std::set<std::string>{"bookmarks_search_source"});
  EXPECT_EQ(columns_of(connection, "bookmarks_search_source"),
            (std::vector<std::string>{"id INTEGER", "title ", "url ", "domain ", "description ", "notes ", "tags "}));

  // Definitions in the form index_of produces. The condition is compared as text, so even the
  // missing spaces in ('gone','moved','failed') matter.
  const std::set<std::string> expected_indexes = {
      "bookmarks(created_at, id, deleted_at) WHERE deleted_at IS NULL",
      "bookmarks(created_at, id, triaged_at, deleted_at, source) WHERE triaged_at IS NULL AND deleted_at IS NULL",
      "bookmarks(created_at, id, is_favorite, deleted_at) WHERE is_favorite = 1 AND deleted_at IS NULL",
      "bookmarks(collection_id, deleted_at, created_at) WHERE collection_id IS NOT NULL",
      "bookmarks(domain, deleted_at, created_at) WHERE deleted_at IS NULL",
      "bookmarks(deleted_at) WHERE deleted_at IS NOT NULL",
      "bookmarks(url_key) WHERE deleted_at IS NULL",
      "bookmarks(title_key DESC, created_at) WHERE deleted_at IS NULL",
      "bookmarks(site_key DESC, created_at) WHERE deleted_at IS NULL",
      "bookmarks(reading_at, read_at, id, deleted_at) WHERE reading_at IS NOT NULL AND deleted_at IS NULL",
      "bookmark_tags(tag_id, bookmark_id)",
      "link_checks(outcome) WHERE outcome IN ('gone','moved','failed')",
      "collections(parent_id)",
      "sync_clock(origin, counter)",
      "tombstones(origin, counter) WHERE origin IS NOT NULL",
  };
  // Names and definitions are two separate sets: a renamed index changes this one, a changed
  // column or condition the one above, and a new index both.
  const std::set<std::string> index_names = {
      "idx_bookmarks_order",    "idx_bookmarks_inbox",   "idx_bookmarks_favorites", "idx_bookmarks_collection",
      "idx_bookmarks_domain",   "idx_bookmarks_trash",   "idx_bookmarks_url_key",   "idx_bookmarks_title",
      "idx_bookmarks_site",     "idx_bookmarks_reading", "idx_bookmark_tags_tag",   "idx_link_checks_outcome",
      "idx_collections_parent", "sync_clock_change",     "tombstones_change"};
  EXPECT_EQ(names_of(connection, "index"), index_names);
  std::set<std::string> indexes;
  // Goes through the names found in the database rather than the expected ones, so an unexpected
  // index appears in the failure with its full definition.
  for (const auto& name : names_of(connection, "index"))
    indexes.insert(index_of(connection, name));
  EXPECT_EQ(indexes, expected_indexes);

  // Triggers by name with the guard each must carry.
  const std::vector<std::pair<std::string, std::string>> triggers = {
      {"bookmarks_search_insert", "WHEN zq_index_now(new.id)"},
      {"bookmarks_search_update", "WHERE id = new.id AND zq_index_now(new.id)"},
      {"bookmarks_search_delete", "WHEN zq_index_seen(old.id)"},
      {"tags_search_insert", "AFTER INSERT ON tags\nBEGIN"},
      {"tags_search_update", "AFTER UPDATE OF name ON tags\nBEGIN"},
      {"tags_search_delete", "AFTER DELETE ON tags\nBEGIN"},
      {"bookmarks_sort_insert", "WHEN zq_index_now(new.id)"},
      {"bookmarks_sort_update", "WHEN zq_index_now(new.id)"},
      {"sync_collections_insert", "WHEN zq_sync_capture()"},
      {"sync_collections_update", "AFTER UPDATE OF name, color, icon, position_key, parent_id ON collections"},
      {"sync_collections_delete", "WHEN zq_sync_capture()"},
      {"sync_collections_forget", "AFTER DELETE ON collections\nBEGIN"},
      {"sync_tags_insert", "WHEN zq_sync_capture()"},
      {"sync_tags_update", "WHEN zq_sync_capture()"},
      {"sync_tags_delete", "WHEN zq_sync_capture()"},
      {"sync_tags_forget", "AFTER DELETE ON tags\nBEGIN"},
      {"sync_bookmarks_insert", "WHEN zq_sync_capture()"},
      {"sync_bookmarks_update",
       "AFTER UPDATE OF url, title, description, image_url, favicon_url, notes, is_favorite, collection_id, "
       "triaged_at, deleted_at, source, source_name, created_at, reading_at, reading_progress, read_at, site_name "
       "ON bookmarks"},
      {"sync_bookmarks_delete", "WHEN zq_sync_capture()"},
      {"sync_bookmarks_forget", "AFTER DELETE ON bookmarks\nBEGIN"},
      {"sync_links_insert", "WHEN zq_sync_capture()"},
      {"sync_links_delete", "WHEN zq_sync_capture()"},
      {"sync_feeds_insert", "WHEN zq_sync_capture()"},
      {"sync_feeds_update", "AFTER UPDATE OF url, title, destination ON feeds"},
      {"sync_feeds_delete", "WHEN zq_sync_capture()"},
      {"sync_feeds_forget", "AFTER DELETE ON feeds\nBEGIN"},
  };
  std::set<std::string> trigger_names;
  // Each fragment is searched for in the stored trigger text; the rest of the body is not
  // compared. A fragment like "AFTER DELETE ON tags\nBEGIN" also proves that no WHEN stands
  // between the event and the body, so that trigger runs unconditionally. The line break is part
  // of the match.
  for (const auto& [name, fragment] : triggers) {
    trigger_names.insert(name);
    EXPECT_NE(stored_sql(connection, name).find(fragment), std::string::npos) << name << " lacks " << fragment;
  }
  EXPECT_EQ(names_of(connection, "trigger"), trigger_names);
  // The old texts leave the index even while indexing is paused.
  EXPECT_EQ(stored_sql(connection, "bookmarks_search_update").find("WHEN"), std::string::npos);
  // This option makes FTS5 read column texts from the view instead of storing them, in line with
  // the absence of a _content table above.
  EXPECT_NE(stored_sql(connection, "bookmarks_search").find("content='bookmarks_search_source'"), std::string::npos);

  // The CHECK texts as stored; later versions of the program look for them character for character.
  const std::vector<std::pair<std::string, std::string>> checks = {
      {"bookmarks", "source TEXT CHECK (typeof(source) IN ('text','null'))"},
      {"bookmarks", "CHECK (reading_progress BETWEEN 0 AND 1)"},
      {"tombstones", "kind TEXT NOT NULL CHECK (kind IN ('bookmark','collection','tag','feed'))"},
      {"link_checks", "CHECK (outcome IN ('ok','gone','moved','failed','local'))"},
      {"feeds", "DEFAULT 'feeds' CHECK (typeof(destination) = 'text')"},
      {"collections", "name TEXT NOT NULL UNIQUE"},
      {"bookmarks", "url TEXT NOT NULL UNIQUE"},
  };
  // A table may appear several times, once per fragment. Matching is literal, so different spacing
  // or quoting in a schema step fails here even if the constraint means the same.
  for (const auto& [table, fragment] : checks)
    EXPECT_NE(stored_sql(connection, table).find(fragment), std::string::npos) << table << " lacks " << fragment;
  // source may be any text: its type is checked but there must be no list of allowed values. The
  // typeof(source) check does not trip this search, since a ")" stands between "source" and " IN
  // (".
  EXPECT_EQ(stored_sql(connection, "bookmarks").find("source IN ("), std::string::npos);
  // The trigram tokenizer indexes runs of three characters, which is what lets a search match
  // inside words.
  for (const char* index : {"bookmarks_search", "tags_search"})
    EXPECT_NE(stored_sql(connection, index).find("tokenize='trigram'"), std::string::npos) << index;
  // The column strings do not tell whether a table has a rowid, so WITHOUT ROWID is looked for in
  // the CREATE text, here and for the three tables below.
  EXPECT_NE(stored_sql(connection, "duplicates_dismissed").find("WITHOUT ROWID"), std::string::npos);
  EXPECT_NE(stored_sql(connection, "sync_meta").find("WITHOUT ROWID"), std::string::npos);
  EXPECT_NE(stored_sql(connection, "sync_clock").find("WITHOUT ROWID"), std::string::npos);
  EXPECT_NE(stored_sql(connection, "bookmark_tags").find("WITHOUT ROWID"), std::string::npos);
  // AUTOINCREMENT is likewise absent from the column strings. It keeps SQLite from giving the id
  // of a deleted row to a new one, which a plain INTEGER PRIMARY KEY may do.
  for (const char* table : {"collections", "tags", "bookmarks", "feeds"})
    EXPECT_NE(stored_sql(connection, table).find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos) << table;
}

// The uid is random, 8 bytes as 16 hex digits, so rows do not clash on it, but url is UNIQUE and
// each call needs a different one. The creation time is the same for each row, so tests cannot
// rely on it for order. An empty optional binds NULL to deleted_at, which makes the bookmark live.
std::int64_t insert_link_row(db::Connection& connection, const std::string& url, bool trashed) {
  const auto inserted = db::execute(
      connection,
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at, deleted_at) VALUES "
      "(lower(hex(randomblob(8))), ?1, 't', 'd', '2025-01-01T00:00:00.000Z', '2025-01-01T00:00:00.000Z', ?2)",
      url, trashed ? std::optional<std::string>("2025-02-01T00:00:00.000Z") : std::nullopt);
  EXPECT_TRUE(inserted) << inserted.error().message;
  // id is an INTEGER PRIMARY KEY and so the rowid itself, which makes the last inserted rowid the
  // bookmark's id.
  return connection.last_insert_rowid();
}

} // namespace tessalytack::testing
