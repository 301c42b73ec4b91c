/*
 * Builds plain SQLite copies of a library file and runs the queries of its list, search and counts
 * straight against them. Both constructors go through one copy helper, which creates the tables,
 * attaches the library, fills the copy and detaches the library again, so later calls touch the
 * copy alone. Pages and searches end in one shared reader that steps through every row and then
 * its tags. Paging onward takes two calls, the first of which leaves the SQL and cursor values in
 * members for the second. Most results are sums of counts and rows read, not figures to show.
 */
#include "plain_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "url/url.hpp"

#include <fmt/format.h>

#include <optional>

namespace tessalytack::bench {

namespace {

// An empty `text` means that `sql` has no parameter, so an empty string can never be bound through
// here.
std::int64_t count_of(db::Connection& connection, std::string_view sql, const std::string& text = {}) {
  if (text.empty())
    return MUST(db::query_value<std::int64_t>(connection, sql));
  return MUST(db::query_value<std::int64_t>(connection, sql, text));
}

// A new plain file at `file` with `tables`, filled from the library at `library_file` (attached
// as lib) by `fill` in one transaction, then analysed and checkpointed.
db::Connection plain_copy(const std::filesystem::path& library_file, const std::filesystem::path& file,
                          std::string_view tables, std::string_view fill) {
  db::Connection connection = MUST(db::Connection::open(file, db::OpenMode::ReadWriteCreate));
  // A negative cache_size is in KiB, so -65536 is 64 MiB. The journal mode is set before the BEGIN
  // below because SQLite can't switch to WAL inside a transaction.
  MUST(connection.execute_batch(fmt::format("PRAGMA journal_mode = WAL; PRAGMA cache_size = -65536; {}", tables)));
  MUST(db::execute(connection, "ATTACH ?1 AS lib", library_file.string()));
  // DETACH has to follow COMMIT, as SQLite refuses it while a transaction is open. ANALYZE comes
  // after the fill so that its statistics describe the filled tables and indexes, and the
  // checkpoint then moves the WAL into the main file and empties it.
  MUST(connection.execute_batch(
      fmt::format("BEGIN; {} COMMIT; DETACH lib; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);", fill)));
  return connection;
}

} // namespace

// Any other name, "newest" included, falls through to the last return.
PlainOrder plain_order(std::string_view sort) {
  if (sort == "oldest")
    return {"created_at, id", "(created_at, id) > (?1, ?2)"};
  // The leading `title >= ?3` looks redundant but gives the index a single range to start from,
  // which the OR alone does not. After a cursor titled "B" with id 7, every "C" row passes, while
  // a "B" row passes only if it is older, or as old with an id below 7.
  if (sort == "title")
    return {"title, created_at DESC, id DESC", "title >= ?3 AND (title > ?3 OR (created_at, id) < (?1, ?2))"};
  if (sort == "site")
    return {"domain, created_at DESC, id DESC", "domain >= ?3 AND (domain > ?3 OR (created_at, id) < (?1, ?2))"};
  return {"created_at DESC, id DESC", "(created_at, id) < (?1, ?2)"};
}

std::filesystem::path file_of(db::Connection& connection) {
  return MUST(db::query_value<std::string>(connection, "SELECT file FROM pragma_database_list WHERE name = 'main'"));
}

// The indexes are created after the inserts, in the same transaction, so each is built once from
// full tables.
PlainLibrary::PlainLibrary(const std::filesystem::path& library_file, const std::filesystem::path& file)
    : connection_(plain_copy(library_file, file, kPlainTables,
                             fmt::format("{}{}{}", kPlainFill, kPlainLiveIndexes, kPlainOrderIndexes))) {}

std::int64_t PlainLibrary::live_count() {
  return count_of(connection_, "SELECT count(*) FROM rows") -
         count_of(connection_, "SELECT count(*) FROM rows WHERE deleted_at IS NOT NULL");
}

// `sql` must end where a LIMIT can follow and must have the integer id as its first column. A
// `limit` of 100 reads up to 101 rows, and the result adds one for each tag link of those rows.
std::size_t PlainLibrary::page_rows(std::string_view sql, const std::vector<db::Value>& values, std::size_t limit) {
  db::Statement page = MUST(connection_.prepare(fmt::format("{} LIMIT {}", sql, limit + 1)));
  for (std::size_t at = 0; at < values.size(); ++at)
    MUST(page.bind(static_cast<int>(at + 1), values[at]));
  // The ids become a JSON array such as [12,9], so one bound text serves any number of rows. With
  // no rows it is [], for which json_each yields nothing.
  std::string ids = "[";
  std::size_t rows = 0;
  while (MUST(page.step())) {
    const db::Row row = page.row();
    ids += fmt::format("{}{}", rows++ == 0 ? "" : ",", MUST(row.get<std::int64_t>(0)));
    // Every column is fetched because stepping alone would leave the values unread. Column 0 was
    // read for the id above.
    for (int column = 1; column < page.column_count(); ++column)
      (void)MUST(row.get<db::Value>(column));
  }
  ids += "]";
  // The cards show their tags: the page's rows' links and names, in one statement.
  db::Statement tags = MUST(
      connection_.prepare("SELECT l.bookmark_id, t.name FROM links l JOIN tags t ON t.id = l.tag_id"
                          " WHERE l.bookmark_id IN (SELECT value FROM json_each(?1)) ORDER BY l.bookmark_id, t.name"));
  MUST(tags.bind(1, db::Value{ids}));
  while (MUST(tags.step()))
    ++rows;
  return rows;
}

// The result adds the counts themselves to the rows read: 960 live rows, one `since` count of 50,
// 101 rows and 30 tag links give 1141. Each time must be non-empty, since count_of binds nothing
// for an empty one.
std::size_t PlainLibrary::first_page(std::string_view sort, const std::vector<std::string>& since) {
  std::size_t read = static_cast<std::size_t>(live_count());
  for (const std::string& time : since)
    read += static_cast<std::size_t>(
        count_of(connection_, "SELECT count(*) FROM rows WHERE deleted_at IS NULL AND created_at >= ?1", time));
  return read +
         page_rows(fmt::format("SELECT * FROM rows WHERE deleted_at IS NULL ORDER BY {}", plain_order(sort).order), {},
                   100);
}

// `rank` counts from 0 and must be below the number of live rows, or there is no cursor row to
// read. Rank 99 is the hundredth row, so the page starts at the next one.
void PlainLibrary::prepare_next_page(std::string_view sort, std::size_t rank) {
  const PlainOrder order = plain_order(sort);
  db::Statement last = MUST(connection_.prepare(
      fmt::format("SELECT created_at, id, {} FROM rows WHERE deleted_at IS NULL ORDER BY {} LIMIT 1 OFFSET {}",
                  sort == "site" ? "domain" : "title", order.order, rank)));
  MUST(last.step());
  const db::Row row = last.row();
  // The position in this vector is the parameter number, so created_at must come first and id
  // second. The third value is added only for the sorts whose condition has a ?3.
  next_values_ = {MUST(row.get<db::Value>(0)), MUST(row.get<db::Value>(1))};
  if (sort == "title" || sort == "site")
    next_values_.push_back(MUST(row.get<db::Value>(2)));
  next_sql_ = fmt::format("SELECT * FROM rows WHERE deleted_at IS NULL AND {} ORDER BY {}", order.after, order.order);
}

// Needs prepare_next_page first. It does not move the cursor, so repeated calls read from the same
// place.
std::size_t PlainLibrary::next_page() { return page_rows(next_sql_, next_values_, 100); }

std::size_t PlainLibrary::match(const std::string& match, const std::vector<std::string>& since, std::size_t limit) {
  // Materialized, so that the match is made once for the statement and never once per row.
  constexpr std::string_view matched = "WITH m AS MATERIALIZED (SELECT rowid AS id FROM search WHERE search MATCH ?1) ";
  constexpr std::string_view where = " WHERE deleted_at IS NULL AND id IN (SELECT id FROM m)";
  // The total and the counts since each time from one match: one statement, each match's row read once.
  std::string counts = "SELECT count(*)";
  std::vector<db::Value> values{db::Value{match}};
  for (const std::string& time : since) {
    // The number is taken before the push: ?1 is the match, so the first time is ?2. A comparison
    // is 0 or 1 in SQLite, so its sum is a count.
    counts += fmt::format(", sum(created_at >= ?{})", values.size() + 1);
    values.push_back(db::Value{time});
  }
  db::Statement counted = MUST(connection_.prepare(fmt::format("{}{} FROM rows{}", matched, counts, where)));
  for (std::size_t at = 0; at < values.size(); ++at)
    MUST(counted.bind(static_cast<int>(at + 1), values[at]));
  MUST(counted.step());
  std::size_t read = 0;
  // With no matching rows count(*) is 0 but each sum is NULL, hence the optional read as 0.
  for (int column = 0; column < counted.column_count(); ++column)
    read += static_cast<std::size_t>(MUST(counted.row().get<std::optional<std::int64_t>>(column)).value_or(0));
  return read + page_rows(fmt::format("{}SELECT * FROM rows{} ORDER BY created_at DESC, id DESC", matched, where),
                          {db::Value{match}}, limit);
}

// The indexes are partial, so SQLite can use one only where a query's conditions imply the index's
// own. Change a WHERE in the counting queries together with its index here.
PlainCounts::PlainCounts(const std::filesystem::path& library_file, const std::filesystem::path& file)
    : connection_(plain_copy(
          library_file, file,
          "CREATE TABLE rows (id INTEGER PRIMARY KEY, url TEXT, url_key TEXT, title TEXT,"
          " created_at TEXT, is_favorite INTEGER, triaged_at TEXT, source TEXT,"
          " deleted_at TEXT, reading_at TEXT, read_at TEXT);"
          "CREATE TABLE checks (bookmark_id INTEGER PRIMARY KEY, url TEXT, outcome TEXT);"
          "CREATE TABLE copies (bookmark_id INTEGER PRIMARY KEY);",
          "INSERT INTO rows SELECT id, url, url_key, title, created_at, is_favorite, triaged_at, source, deleted_at,"
          " reading_at, read_at FROM lib.bookmarks;"
          "INSERT INTO checks SELECT bookmark_id, url, outcome FROM lib.link_checks;"
          "INSERT INTO copies SELECT bookmark_id FROM lib.offline_copies;"
          "CREATE INDEX rows_trash ON rows (deleted_at) WHERE deleted_at IS NOT NULL;"
          "CREATE INDEX rows_favorites ON rows (id) WHERE is_favorite = 1 AND deleted_at IS NULL;"
          "CREATE INDEX rows_inbox ON rows (created_at, source) WHERE triaged_at IS NULL AND deleted_at IS NULL;"
          "CREATE INDEX rows_reading ON rows (read_at) WHERE reading_at IS NOT NULL AND deleted_at IS NULL;"
          "CREATE INDEX rows_key ON rows (url_key) WHERE deleted_at IS NULL;"
          "CREATE INDEX rows_feed ON rows (id) WHERE source = 'feed' AND deleted_at IS NULL;"
          "CREATE INDEX checks_problems ON checks (outcome) WHERE outcome IN ('gone', 'moved');")) {}

std::int64_t PlainCounts::sidebar() {
  std::int64_t sum = 0;
  // A link check counts only while its url still equals the row's, which leaves out checks made of
  // an earlier address. The newest inbox time is taken as its text length so that it reads as an
  // integer, and is NULL when the inbox is empty.
  db::Statement counts = MUST(connection_.prepare(
      "SELECT (SELECT count(*) FROM rows) - (SELECT count(*) FROM rows WHERE deleted_at IS NOT NULL),"
      " (SELECT count(*) FROM rows WHERE is_favorite = 1 AND deleted_at IS NULL),"
      " (SELECT count(*) FROM rows WHERE triaged_at IS NULL AND deleted_at IS NULL),"
      " (SELECT length(max(created_at)) FROM rows WHERE triaged_at IS NULL AND deleted_at IS NULL),"
      " (SELECT count(*) FROM rows WHERE triaged_at IS NULL AND deleted_at IS NULL AND source = 'import'),"
      " (SELECT count(*) FROM rows WHERE deleted_at IS NOT NULL),"
      " (SELECT count(*) FROM rows WHERE source = 'feed' AND deleted_at IS NULL),"
      " (SELECT count(*) FROM checks c JOIN rows r ON r.id = c.bookmark_id"
      "  WHERE c.outcome IN ('gone', 'moved') AND c.url = r.url AND r.deleted_at IS NULL),"
      " (SELECT count(*) FROM rows WHERE reading_at IS NOT NULL AND deleted_at IS NULL),"
      " (SELECT count(*) FROM rows WHERE reading_at IS NOT NULL AND deleted_at IS NULL AND read_at IS NULL),"
      " (SELECT count(*) FROM copies c JOIN rows r ON r.id = c.bookmark_id WHERE r.deleted_at IS NULL)"));
  MUST(counts.step());
  for (int column = 0; column < counts.column_count(); ++column)
    sum += MUST(counts.row().get<std::optional<std::int64_t>>(column)).value_or(0);
  return sum + duplicate_groups();
}

std::int64_t PlainCounts::duplicate_groups() {
  // The least the count needs: one walk of the live keys in order, counting the runs of two or more.
  db::Statement keys = MUST(connection_.prepare(
      "SELECT url_key FROM rows WHERE deleted_at IS NULL AND url_key IS NOT NULL ORDER BY url_key"));
  std::string last;
  std::int64_t run = 0;
  std::int64_t groups = 0;
  while (MUST(keys.step())) {
    const std::string_view key = MUST(keys.row().text_bytes(0)).value_or("");
    // Keys a, a, a, b, c, c give runs 1, 2, 3, 1, 1, 2. A group is counted when its run reaches
    // exactly 2, so the third a adds nothing and the result is 2. `last` holds a copy, as SQLite's
    // column text does not outlast the next step.
    run = key == last ? run + 1 : 1;
    if (run == 2)
      ++groups;
    if (run == 1)
      last.assign(key);
  }
  return groups;
}

// The live condition is needed twice: inside, so that trashed rows don't make a group, and
// outside, so that a trashed row sharing a group's key is not listed.
std::size_t PlainCounts::duplicate_listing() {
  db::Statement listing = MUST(
      connection_.prepare("SELECT r.* FROM rows r JOIN (SELECT url_key FROM rows WHERE deleted_at IS NULL AND url_key"
                          " IS NOT NULL GROUP BY url_key HAVING count(*) > 1) g ON g.url_key = r.url_key"
                          " WHERE r.deleted_at IS NULL ORDER BY r.url_key, r.created_at, r.id"));
  std::size_t read = 0;
  while (MUST(listing.step())) {
    const db::Row row = listing.row();
    for (int column = 0; column < listing.column_count(); ++column)
      (void)MUST(row.get<db::Value>(column));
    ++read;
  }
  return read;
}

void write_bare_url_keys(db::Connection& connection, std::string_view table) {
  struct Address {
    std::int64_t id;
    std::string url;
  };
  // All addresses are read into memory first, so no SELECT is still open on the table while it is
  // updated.
  const std::vector<Address> addresses =
      MUST(db::query_rows(connection, fmt::format("SELECT id, url FROM {}", table),
                          [](const db::Row& row) -> std::expected<Address, db::DbError> {
                            return Address{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
                          }));
  // No transaction is opened here, so each UPDATE commits by itself unless the caller has begun
  // one.
  db::Statement update = MUST(connection.prepare(fmt::format("UPDATE {} SET url_key = ?1 WHERE id = ?2", table)));
  url::Url parsed;
  std::string key;
  for (const Address& address : addresses) {
    // Stays empty for an address that doesn't parse, which clears that row's key. Otherwise it
    // views `key`, which must stay unchanged until the update has run.
    std::optional<std::string_view> bound;
    if (url::parse_into(parsed, address.url)) {
      key.assign(parsed.host());
      key.append(parsed.path());
      bound = key;
    }
    MUST(update.bind_all(bound, address.id));
    MUST(update.run());
    // SQLite rejects new bindings on a statement that has been stepped and not reset.
    update.reset();
  }
}

} // namespace tessalytack::bench
