/*
 * Builds the database files that the library-state tests open, and reads back what is left in
 * them. Libraries come from the real open sequence through steps_to and make_library; other kinds
 * are written with plain SQL, copied file by file, or damaged by raw writes at a page offset.
 * while_locked_by_another_process runs the sqlite3 shell as a second process and keeps in step
 * with it through two marker files. The helpers expect the folder of the given file to exist.
 */
#include "library_files.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library_db/library_functions.hpp"
#include "support/child_process.hpp"
#include "support/must.hpp"
#include "support/temp_env.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tessalytack::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

library_state::OpenSteps steps_to(int target) {
  // Starts from the default steps, so whatever is not replaced here runs as in the program. The
  // fixed clock makes names that contain the time predictable.
  library_state::OpenSteps steps = library_state::default_open_steps();
  steps.target = target;
  // 2026-12-15 06:00:00 UTC.
  steps.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1797314400)); };
  return steps;
}

db::Connection open_plain(const fs::path& file) {
  // ReadWrite does not create, so a wrong path fails here instead of leaving an empty database
  // behind.
  db::Connection connection = MUST(db::Connection::open(file, db::OpenMode::ReadWrite));
  MUST(library_db::register_library_functions(connection));
  return connection;
}

std::int64_t user_version(const fs::path& file) {
  db::Connection connection = open_plain(file);
  return MUST(db::pragma_value<std::int64_t>(connection, "user_version"));
}

void make_library(const fs::path& file, int version) {
  // The open sequence is only asked for schemas it knows. With a current schema of 19, version 14
  // gives target 14, while version 20 gives target 19 and the header is then raised to 20.
  const int target = std::min(version, library_db::kLibrarySchemaVersion);
  auto opened = library_state::open_library(library_state::LibraryPaths::for_library_file(file), steps_to(target));
  ASSERT_TRUE(opened.has_value()) << opened.error().detail;
  if (version > target)
    MUST(opened->connection.execute_batch(fmt::format("PRAGMA user_version = {}", version)));
}

void make_database(const fs::path& file, std::int64_t application_id, std::int64_t user_version, std::string_view sql) {
  // The header values are written after the SQL has run, so they hold even if the SQL sets them
  // itself.
  db::Connection connection = MUST(db::Connection::open(file, db::OpenMode::ReadWriteCreate));
  MUST(connection.execute_batch(sql));
  MUST(connection.execute_batch(
      fmt::format("PRAGMA application_id = {}; PRAGMA user_version = {};", application_id, user_version)));
}

void make_earlier_build_with_wal(const fs::path& file) {
  const fs::path source = file.parent_path() / "earlier-source.db";
  db::Connection connection = MUST(db::Connection::open(source, db::OpenMode::ReadWriteCreate));
  MUST(connection.execute_batch("PRAGMA journal_mode = WAL;"
                                "CREATE TABLE bookmarks (id INTEGER PRIMARY KEY, url TEXT);"
                                "INSERT INTO bookmarks (url) VALUES ('https://example.com/');"
                                "PRAGMA user_version = 1;"));
  // Copied while the connection is open, so the rows are in the "-wal" only.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // += appends to the file name without a separator, giving "earlier-source.db-wal". SQLite
    // finds a log by this name, so the copies need the same endings.
    fs::path from = source;
    from += suffix;
    fs::path to = file;
    to += suffix;
    fs::copy_file(from, to);
  }
}

void damage_an_index(const fs::path& file) {
  std::int64_t page_size = 0;
  std::int64_t root = 0;
  {
    // The connection is closed before the raw write. Closing the last one moves the WAL into the
    // main file, so no newer copy of the page in a log can hide the damage.
    db::Connection connection = open_plain(file);
    page_size = MUST(db::pragma_value<std::int64_t>(connection, "page_size"));
    root = MUST(db::query_value<std::int64_t>(
        connection, "SELECT rootpage FROM sqlite_master WHERE type='index' AND name='idx_bookmarks_order'"));
  }
  std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
  // SQLite numbers pages from 1, so with 4096-byte pages a root page of 5 starts at byte 16384.
  out.seekp((root - 1) * page_size);
  const std::string garbage(static_cast<std::size_t>(page_size), '\xA5');
  out.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  ASSERT_TRUE(out.good());
}

void while_locked_by_another_process(const fs::path& file, const std::function<void()>& work) {
  // WAL readers are never blocked by a writer, so the holder switches to a rollback journal.
  const fs::path ready = file.parent_path() / "holder.ready";
  const fs::path release = file.parent_path() / "holder.release";
  const fs::path wait = file.parent_path() / "holder-wait.sh";
  // The script gives up after 600 rounds of 0.05 seconds, about 30 seconds, so the shell ends
  // before its own timeout of 60 seconds.
  write_file(wait, fmt::format("i=0; while [ ! -e '{}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n",
                               release.string()));
  ChildResult result;
  // run_child returns only when the shell has ended, so it needs its own thread. That thread
  // writes the result, which is read only after the join.
  std::thread holder([&] {
    result = run_child({.argv = {"sqlite3", file.string()},
                        .stdin_text = fmt::format("PRAGMA journal_mode = DELETE;\nBEGIN EXCLUSIVE;\n"
                                                  ".shell touch '{}'\n.shell sh '{}'\nCOMMIT;\n",
                                                  ready.string(), wait.string()),
                        .timeout = 60s});
  });
  for (int tries = 0; tries < 600 && !fs::exists(ready); ++tries)
    std::this_thread::sleep_for(50ms);
  // This does not leave the function on failure: the thread must still be released and joined, as
  // destroying a joinable thread ends the process.
  EXPECT_TRUE(fs::exists(ready)) << "the lock holder did not start";
  work();
  write_file(release, "");
  holder.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

void write_unclean_tags(const fs::path& file) {
  db::Connection connection = open_plain(file);
  // Tags t-1 to t-3 fold into "travel". Their four links reach just two bookmarks, so a merge has
  // to drop doubled links to arrive at a count of 2.
  MUST(connection.execute_batch(
      "INSERT INTO bookmarks (uid, url, title, domain, created_at, updated_at) VALUES "
      "('tagged-1', 'https://tagged.example/1', 'T', 'tagged.example', '2026-01-01T00:00:00.000Z', "
      "'2026-01-01T00:00:00.000Z'), "
      "('tagged-2', 'https://tagged.example/2', 'T', 'tagged.example', '2026-01-01T00:00:00.000Z', "
      "'2026-01-01T00:00:00.000Z');"
      "INSERT INTO tags (uid, name, created_at) VALUES "
      "('t-1', 'Travel', '2026-01-01T00:00:00.000Z'), ('t-2', ' travel', '2026-01-01T00:00:00.000Z'), "
      "('t-3', 'travel', '2026-01-01T00:00:00.000Z'), ('t-4', '', '2026-01-01T00:00:00.000Z'), "
      "('t-5', char(9) || '  ', '2026-01-01T00:00:00.000Z'), "
      "('t-6', 'Work  Notes ', '2026-01-01T00:00:00.000Z'), ('t-7', 'ÄPFEL', '2026-01-01T00:00:00.000Z'), "
      "('t-8', 'straße', '2026-01-01T00:00:00.000Z');"
      "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT b.id, t.id FROM bookmarks b, tags t WHERE "
      "(b.uid = 'tagged-1' AND t.uid IN ('t-1', 't-3', 't-4', 't-6')) OR "
      "(b.uid = 'tagged-2' AND t.uid IN ('t-2', 't-3', 't-5', 't-7'));"));
}

std::vector<std::string> cleaned_unclean_tags() {
  return {"t-1 travel 2", "t-6 work notes 1", "t-7 äpfel 1", "t-8 straße 0"};
}

std::vector<std::string> tag_rows(db::Connection& connection) {
  // The count is a subquery and not a join, so a tag without bookmarks, such as t-8, still gives a
  // row, with 0.
  return MUST(db::collect_rows(connection, "SELECT t.uid || ' ' || t.name || ' ' || (SELECT count(*) FROM "
                                           "bookmark_tags bt WHERE bt.tag_id = t.id) FROM tags t ORDER BY t.uid"));
}

} // namespace tessalytack::testing
