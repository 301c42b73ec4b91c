// The bare floor of the library view's calls: the same rows as a library file in a plain SQLite
// file, one table, the tag links and names, an FTS5 trigram table over the searchable texts and
// the indexes each order of the list needs, with none of the program's code around the
// statements. The calling thread owns it.
#pragma once

#include "db/connection.hpp"
#include "db/value.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::bench {

// The plain file's tables; the statements that fill them from a library attached as `lib`; the
// indexes of its live rows and its trash; and those of the title and site orders.
inline constexpr std::string_view kPlainTables =
    "CREATE TABLE rows (id INTEGER PRIMARY KEY, title TEXT, url TEXT, domain TEXT,"
    " description TEXT, notes TEXT, created_at TEXT, updated_at TEXT,"
    " deleted_at TEXT, collection_id INTEGER, revision INTEGER);"
    "CREATE TABLE links (bookmark_id INTEGER, tag_id INTEGER,"
    " PRIMARY KEY (bookmark_id, tag_id)) WITHOUT ROWID;"
    "CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT);"
    "CREATE VIRTUAL TABLE search USING fts5(title, url, domain, description, notes,"
    " tags, tokenize = 'trigram');";
inline constexpr std::string_view kPlainFill =
    "INSERT INTO rows SELECT id, title, url, domain, description, notes, created_at, updated_at, deleted_at,"
    " collection_id, revision FROM lib.bookmarks;"
    "INSERT INTO links SELECT bookmark_id, tag_id FROM lib.bookmark_tags;"
    "INSERT INTO tags SELECT id, name FROM lib.tags;"
    "INSERT INTO search (rowid, title, url, domain, description, notes, tags)"
    " SELECT b.id, b.title, b.url, b.domain, b.description, b.notes,"
    " (SELECT group_concat(t.name, ' ') FROM lib.bookmark_tags bt JOIN lib.tags t ON t.id = bt.tag_id"
    "  WHERE bt.bookmark_id = b.id) FROM lib.bookmarks b;";
inline constexpr std::string_view kPlainLiveIndexes =
    "CREATE INDEX rows_live ON rows (created_at, id) WHERE deleted_at IS NULL;"
    "CREATE INDEX rows_trash ON rows (deleted_at) WHERE deleted_at IS NOT NULL;";
inline constexpr std::string_view kPlainOrderIndexes =
    "CREATE INDEX rows_title ON rows (title, created_at DESC, id DESC) WHERE deleted_at IS NULL;"
    "CREATE INDEX rows_site ON rows (domain, created_at DESC, id DESC) WHERE deleted_at IS NULL;";

// The order of a view sort ("newest", "oldest", "title" or "site") over the plain rows, and the
// condition of the rows after a cursor row in it: its created_at as ?1, id as ?2 and title or
// domain as ?3.
struct PlainOrder {
  std::string_view order;
  std::string_view after;
};
[[nodiscard]] PlainOrder plain_order(std::string_view sort);

// The file a connection's main database is in.
[[nodiscard]] std::filesystem::path file_of(db::Connection& connection);

class PlainLibrary {
public:
  // Copies the rows of the library at `library_file` into a new file at `file`.
  PlainLibrary(const std::filesystem::path& library_file, const std::filesystem::path& file);

  // A first page of the view in `sort` ("newest", "oldest", "title" or "site"), as the page asks
  // for it: the live rows counted (all rows less the trashed ones, so the count reads index pages
  // only), one range count per `since` time, then the 100 rows and one more for the cursor, with
  // the tags of the rows kept. Answers the rows read.
  std::size_t first_page(std::string_view sort, const std::vector<std::string>& since);

  // A page of 100 (and one more) in `sort` after the row at `rank` of it, by its values, as a
  // cursor finds it; prepared here, run by next_page.
  void prepare_next_page(std::string_view sort, std::size_t rank);
  std::size_t next_page();

  // The live rows the FTS5 expression `match` finds in the trigram table, counted in all and
  // since each `since` time by one statement, then the first `limit` of them newest first, as
  // the view sorts them, with their tags: the match made twice.
  std::size_t match(const std::string& match, const std::vector<std::string>& since, std::size_t limit);

  // The live rows: the whole table counted, less the trashed rows.
  std::int64_t live_count();

  db::Connection& connection() { return connection_; }

private:
  std::size_t page_rows(std::string_view sql, const std::vector<db::Value>& values, std::size_t limit);

  db::Connection connection_;
  std::string next_sql_;
  std::vector<db::Value> next_values_;
};

// Every row of `table` (id, url, url_key) given as its url_key the host and path of its address
// as the program's URL parser reads it, by one UPDATE per row: the bare work of keying them.
void write_bare_url_keys(db::Connection& connection, std::string_view table);

// The bare floor of the library's counts: the rows' columns the counts read, the link checks
// and the offline copies in a plain SQLite file, with the indexes the counts need (the live rows
// by favourite, by inbox, by address key, from feeds; the trash), counted by bare count(*), and
// the duplicate groups by one walk of the live address keys in order.
class PlainCounts {
public:
  PlainCounts(const std::filesystem::path& library_file, const std::filesystem::path& file);

  // The sidebar's counts: live, favourites, inbox (with its newest and its imported), trash,
  // feed, duplicate groups, link problems, reading and unread, offline copies.
  std::int64_t sidebar();
  // The addresses shared by two or more live rows.
  std::int64_t duplicate_groups();
  // Those addresses with every live row of each, oldest first, read whole.
  std::size_t duplicate_listing();

  db::Connection& connection() { return connection_; }

private:
  db::Connection connection_;
};

} // namespace tessalytack::bench
