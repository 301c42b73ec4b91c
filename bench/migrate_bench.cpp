// Migrating a large library: 100,000 bookmarks at schema 4 brought to the current schema,
// with the copy before migrating and the URL keys that migration 5 fills for every row.
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "library_state/library_connection.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

void BM_MigrateVersion4LibraryToCurrent(benchmark::State& state) {
  const fs::path folder = make_work_folder();
  const fs::path template_file = folder / "template.db";
  write_template(template_file);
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

BENCHMARK(BM_MigrateVersion4LibraryToCurrent)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
