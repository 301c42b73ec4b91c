/*
 * Builds a small bookmark database in a folder of its own and gives tests short calls for running
 * SQL against it. The constructor opens the connection, registers the sort functions and then
 * creates the schema, whose triggers fill title_key and site_key from the text columns. Rows from
 * add_bookmark pass through those triggers, and column and text read results back as strings. SQL
 * errors become test failures, except in failure_of, which returns them.
 */
#include "text/sort_library.hpp"

#include "sorting/sort_functions.hpp"

namespace tessalytack::testing {

namespace {

// The update trigger listens to title and domain alone, so the UPDATE of the key columns inside
// the triggers does not fire it again. Both indexes are partial: a row with deleted_at set is in
// neither.
constexpr const char* kSchema = R"sql(
CREATE TABLE app_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE bookmarks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  title TEXT NOT NULL,
  domain TEXT NOT NULL,
  created_at TEXT NOT NULL,
  deleted_at TEXT,
  title_key BLOB,
  site_key BLOB);
CREATE INDEX idx_bookmarks_title ON bookmarks(title_key, created_at DESC, id DESC, deleted_at)
  WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_site ON bookmarks(site_key, created_at DESC, id DESC, deleted_at)
  WHERE deleted_at IS NULL;
CREATE TRIGGER bookmarks_sort_insert AFTER INSERT ON bookmarks BEGIN
  UPDATE bookmarks SET title_key = zq_sort_key(new.title), site_key = zq_site_key(new.domain) WHERE id = new.id;
END;
CREATE TRIGGER bookmarks_sort_update AFTER UPDATE OF title, domain ON bookmarks BEGIN
  UPDATE bookmarks SET title_key = zq_sort_key(new.title), site_key = zq_site_key(new.domain) WHERE id = new.id;
END;
)sql";

} // namespace

SortLibrary::SortLibrary() {
  auto opened = db::Connection::open(dir_ / "tessalytack.db", db::OpenMode::ReadWriteCreate);
  if (!opened) {
    ADD_FAILURE() << opened.error().message;
    // ADD_FAILURE records the failure and carries on, so an in-memory database is tried for the
    // later steps to work on.
    opened = db::Connection::open_in_memory();
  }
  connection_.emplace(std::move(*opened));
  // Triggers may only call innocuous functions when the schema is not trusted.
  run("PRAGMA trusted_schema = OFF");
  // SQLite registers functions per connection, so this must come before the first insert fires a
  // trigger.
  EXPECT_TRUE(sorting::register_sort_functions(*connection_, "en").has_value());
  run(kSchema);
}

void SortLibrary::run(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << (message ? message : "?");
  // sqlite3_exec allocates the message and leaves it to the caller; after a success it is null,
  // which sqlite3_free accepts.
  sqlite3_free(message);
}

std::string SortLibrary::failure_of(const std::string& sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(handle(), sql.c_str(), nullptr, nullptr, &message);
  // The message is copied before it is freed. The "?" keeps an error without a message apart from
  // the empty string of a success.
  std::string text = result == SQLITE_OK ? "" : (message ? message : "?");
  sqlite3_free(message);
  return text;
}

std::vector<std::string> SortLibrary::column(const std::string& sql) {
  std::vector<std::string> values;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle());
    return values;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
    // The buffer lasts only until the next step, hence the copy. An SQL NULL comes as a null
    // pointer and is stored as the word NULL, which text() turns into nullopt.
    const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    values.emplace_back(value ? value : "NULL");
  }
  // Any code but SQLITE_ROW ends the loop, so an error is told from the normal end here; the rows
  // read before it are still returned.
  if (step != SQLITE_DONE)
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(handle());
  sqlite3_finalize(statement);
  return values;
}

std::optional<std::string> SortLibrary::text(const std::string& sql) {
  const std::vector<std::string> values = column(sql);
  if (values.empty() || values.front() == "NULL")
    return std::nullopt;
  return values.front();
}

void SortLibrary::add_bookmark(std::string_view title, std::string_view domain, bool trashed) {
  sqlite3_stmt* statement = nullptr;
  // CASE without ELSE gives NULL, so a bookmark that is not trashed enters both partial indexes.
  // All rows share one created_at, so equal keys are ordered by id, highest first.
  sqlite3_prepare_v2(handle(),
                     "INSERT INTO bookmarks (title, domain, created_at, deleted_at) VALUES (?1, ?2, "
                     "'2025-01-01T00:00:00.000Z', CASE WHEN ?3 THEN '2025-02-01T00:00:00.000Z' END)",
                     -1, &statement, nullptr);
  // A string_view need not end in a zero byte, so the length is passed along.
  sqlite3_bind_text(statement, 1, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(statement, 2, domain.data(), static_cast<int>(domain.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int(statement, 3, trashed ? 1 : 0);
  if (sqlite3_step(statement) != SQLITE_DONE)
    ADD_FAILURE() << "insert " << title << ": " << sqlite3_errmsg(handle());
  sqlite3_finalize(statement);
}

} // namespace tessalytack::testing
