// Migrating a large library: 100,000 bookmarks at schema 4 brought to the current schema,
// with the copy before migrating and the URL keys that migration 5 fills for every row. The
// floor, timed in the same run on the same copy of the file opened as a plain SQLite file
// (BM_MigrateVersion4LibraryToCurrent_Floor): the copy before migrating, then in one transaction
// the triggers dropped, the new columns added, each address parsed by the program's URL parser
// and its key written by one UPDATE per row, the text index made again once in its last form
// (external content, trigram) and the indexes and the tag links table made once in theirs.
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_state/library_connection.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"
#include "plain_library.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;

constexpr int kBookmarks = 100'000;
constexpr int kStartVersion = 4;

fs::path make_work_folder() {
  std::string pattern = (fs::temp_directory_path() / "bench-migrate-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    std::abort();
  return pattern;
}

db::Connection open_library(const fs::path& path) {
  return MUST(library_state::open_library_connection(path, db::OpenMode::ReadWriteCreate));
}

// A library at schema 4 holding kBookmarks bookmarks with varied, partly tracked addresses.
void write_template(const fs::path& path) {
  db::Connection connection = open_library(path);
  if (auto ran = migrations::run_migrations(connection, migrations::library_migrations().first(kStartVersion)); !ran)
    std::abort();
  auto transaction = MUST(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  for (int i = 0; i < kBookmarks; ++i) {
    const std::string url =
        fmt::format("https://www.site{}.example.com/articles/{}/?utm_source=feed&page={}", i % 997, i, i % 7);
    MUST(db::execute(connection,
                     "INSERT INTO bookmarks (uid, url, title, domain, source, created_at, updated_at) VALUES (?1, ?2, "
                     "?3, ?4, 'import', '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z')",
                     fmt::format("b-{}", i), url, fmt::format("Article number {}", i),
                     fmt::format("www.site{}.example.com", i % 997)));
  }
  MUST(transaction.commit());
}

// The template, made once for both benchmarks of the run.
struct Template {
  fs::path folder = make_work_folder();
  fs::path file = folder / "template.db";

  Template() { write_template(file); }
  ~Template() { fs::remove_all(folder); }
};

const Template& version4() {
  static const Template instance;
  return instance;
}

void BM_MigrateVersion4LibraryToCurrent(benchmark::State& state) {
  const fs::path folder = make_work_folder();
  const fs::path template_file = version4().file;
  const fs::path library = folder / "tessalytack.db";
  const fs::path backups = folder / "backups";

  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(backups);
    for (const char* suffix : {"", "-wal", "-shm"})
      fs::remove(library.string() + suffix);
    fs::copy_file(template_file, library);
    {
      db::Connection connection = open_library(library);
      state.ResumeTiming();
      auto migrated = migrations::migrate_library(connection, migrations::library_migrations(),
                                                  migrations::kLibraryVersion, backups);
      state.PauseTiming();
      if (!migrated)
        state.SkipWithError(migrated.error().message.c_str());
    }
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}

// The columns the later schemas add, and the indexes as the current schema has them.
constexpr std::string_view kFloorSchema = R"sql(
ALTER TABLE bookmarks ADD COLUMN url_key TEXT;
ALTER TABLE bookmarks ADD COLUMN title_key BLOB;
ALTER TABLE bookmarks ADD COLUMN site_key BLOB;
ALTER TABLE bookmarks ADD COLUMN source_name TEXT;
ALTER TABLE bookmarks ADD COLUMN reading_at TEXT;
ALTER TABLE bookmarks ADD COLUMN reading_progress REAL NOT NULL DEFAULT 0;
ALTER TABLE bookmarks ADD COLUMN read_at TEXT;
ALTER TABLE bookmarks ADD COLUMN site_name TEXT;
)sql";

constexpr std::string_view kFloorIndexes = R"sql(
DROP VIEW bookmarks_search_source;
DROP TABLE bookmarks_search;
CREATE VIRTUAL TABLE bookmarks_text USING fts5(title, url, domain, description, notes, content='bookmarks',
  content_rowid='id', tokenize='trigram');
INSERT INTO bookmarks_text (bookmarks_text) VALUES ('rebuild');
DROP INDEX IF EXISTS idx_bookmarks_order;
DROP INDEX IF EXISTS idx_bookmarks_inbox;
DROP INDEX IF EXISTS idx_bookmarks_domain;
DROP INDEX IF EXISTS idx_bookmarks_collection;
DROP INDEX IF EXISTS idx_bookmarks_fav;
CREATE INDEX idx_bookmarks_url_key ON bookmarks(url_key) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_title ON bookmarks(title_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_site ON bookmarks(site_key, created_at DESC, id DESC, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_order ON bookmarks(created_at, id, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_inbox ON bookmarks(created_at, id, triaged_at, deleted_at, source)
  WHERE triaged_at IS NULL AND deleted_at IS NULL;
CREATE INDEX idx_bookmarks_collection ON bookmarks(collection_id, deleted_at, created_at, id)
  WHERE collection_id IS NOT NULL;
CREATE INDEX idx_bookmarks_domain ON bookmarks(domain, created_at, id, deleted_at) WHERE deleted_at IS NULL;
CREATE INDEX idx_bookmarks_favorites ON bookmarks(created_at, id, is_favorite, deleted_at)
  WHERE is_favorite = 1 AND deleted_at IS NULL;
CREATE INDEX idx_bookmarks_reading ON bookmarks(reading_at, read_at, id, deleted_at)
  WHERE reading_at IS NOT NULL AND deleted_at IS NULL;
CREATE TABLE links_by_pair (bookmark_id INTEGER NOT NULL, tag_id INTEGER NOT NULL, PRIMARY KEY (bookmark_id, tag_id))
  WITHOUT ROWID;
INSERT INTO links_by_pair SELECT bookmark_id, tag_id FROM bookmark_tags ORDER BY bookmark_id, tag_id;
DROP TABLE bookmark_tags;
ALTER TABLE links_by_pair RENAME TO bookmark_tags;
CREATE INDEX idx_bookmark_tags_tag ON bookmark_tags(tag_id, bookmark_id);
)sql";

void migrate_floor(db::Connection& connection, const fs::path& backup) {
  MUST(db::execute(connection, "VACUUM INTO ?1", backup.string()));
  MUST(connection.execute_batch("BEGIN IMMEDIATE"));
  const auto triggers = MUST(
      db::query_rows(connection, "SELECT name FROM sqlite_schema WHERE type = 'trigger'", db::column<std::string>(0)));
  for (const std::string& name : triggers)
    MUST(connection.execute_batch(fmt::format("DROP TRIGGER \"{}\"", name)));
  MUST(connection.execute_batch(kFloorSchema));
  bench::write_bare_url_keys(connection, "bookmarks");
  MUST(connection.execute_batch(kFloorIndexes));
  MUST(connection.execute_batch("COMMIT"));
}

void BM_MigrateVersion4LibraryToCurrent_Floor(benchmark::State& state) {
  const fs::path folder = make_work_folder();
  const fs::path plain = folder / "plain.db";
  const fs::path backup = folder / "backup.db";
  for (auto _ : state) {
    state.PauseTiming();
    for (const fs::path& file : {plain, backup})
      for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(file.string() + suffix);
    fs::copy_file(version4().file, plain);
    {
      db::Connection connection = MUST(db::Connection::open(plain, db::OpenMode::ReadWrite));
      MUST(connection.execute_batch("PRAGMA journal_mode = WAL"));
      state.ResumeTiming();
      migrate_floor(connection, backup);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  fs::remove_all(folder);
}

BENCHMARK(BM_MigrateVersion4LibraryToCurrent)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MigrateVersion4LibraryToCurrent_Floor)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
