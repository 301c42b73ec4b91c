// Bulk changes on a library of 100,000 bookmarks: trashing every one in one bulk change, undoing
// that change, and emptying a trash of 50,000. Each reports the peak resident memory of its own
// work (peak_MiB) and how far that rose above the memory resident when the work began (rise_MiB),
// and the floor timed in the same iteration (floor_ms): the same change as one plain statement
// for the rows (and one for their tag links) on a plain copy of them.
// Then a tag, a move and a trash of 10,000 and their undos, each with the statements it ran
// (statements) and, timed in the same iteration, two floors: the same change as plain set-based
// statements on a plain copy of the rows (floor_ms), and as the same bare statements on a copy of
// the library itself, with its indexes but without its triggers (schema_floor_ms): what SQLite
// alone costs for these rows in this schema. The CPU time of the change's thread (cpu_ms, and
// schema_floor_cpu_ms for the schema's floor) varies far less than the time on a busy machine.
// Every connection here copies its write-ahead log on a thread of its own, as the library's
// handle does, so no commit pays for a checkpoint. A third argument of 1 runs the change with
// sync on: each row's change recorded with its clock, as on a library that syncs. log_MiB is the
// longest the change's log grew, against the 64 MiB past which the writer copies it itself.
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"
#include "put_back_runs.hpp"

#include "base/try.hpp"
#include "library/bookmarks/bulk.hpp"
#include "library/bookmarks/trash.hpp"
#include "library/journal/undo_journal.hpp"
#include "library/undo/undo.hpp"
#include "offline/library_effects.hpp"

#include "db/rows.hpp"
#include "db/wal_checkpointer.hpp"
#include "sync/capture.hpp"
#include "sync/store/turn_on.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>

namespace {

using namespace tessalytack;

constexpr std::size_t kBookmarks = 100'000;

// Peak and rise over the iterations of one benchmark, in MiB.
struct MemoryCounters {
  double peak = 0;
  double rise = 0;

  void restart(benchmark::State& state) {
    state.PauseTiming();
    bench::restart_peak_memory();
    start_ = bench::resident_memory_bytes();
    state.ResumeTiming();
  }
  // Call with the timing paused.
  void measure() {
    const std::uint64_t now = bench::peak_memory_bytes();
    peak = std::max(peak, mib(now));
    rise = std::max(rise, mib(now - std::min(now, start_)));
  }
  void report(benchmark::State& state) const {
    state.counters["peak_MiB"] = peak;
    state.counters["rise_MiB"] = rise;
  }

private:
  static double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }
  std::uint64_t start_ = 0;
};

bench::TemplateLibrary& live_library() {
  static bench::TemplateLibrary instance("bench-bulk-live", bench::LibraryShape{.bookmarks = kBookmarks, .trashed = 0});
  return instance;
}

// Every other bookmark in the trash.
bench::TemplateLibrary& half_trashed_library() {
  static bench::TemplateLibrary instance("bench-bulk-trash",
                                         bench::LibraryShape{.bookmarks = kBookmarks, .trashed = kBookmarks / 2});
  return instance;
}

std::string values_text(const std::vector<std::int64_t>& ids) {
  std::string text = "[";
  for (const std::int64_t id : ids)
    text += fmt::format("{}{}", text.size() > 1 ? "," : "", id);
  return text + "]";
}

void check(benchmark::State& state, bool ok, const char* what) {
  if (!ok)
    state.SkipWithError(what);
}

// Real and thread CPU time since it was made, in milliseconds.
class Stopwatch {
public:
  Stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(thread_cpu_ms()) {}
  double wall_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
  }
  double cpu_ms() const { return thread_cpu_ms() - cpu_; }

private:
  static double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// Sync on for the connection from here: its replica stored, every record stamped with its first
// clock and the capture functions recording each change.
void turn_sync_on(db::Connection& connection) {
  static const sync::Uuid kReplica = *sync::Uuid::parse("11111111-1111-4111-8111-111111111111");
  MUST(connection.execute_batch("BEGIN IMMEDIATE"));
  if (!sync::turn_on_sync(connection, kReplica) || !sync::baseline(connection))
    std::abort();
  MUST(connection.execute_batch("COMMIT"));
}

// The same rows in a plain file beside the copy: one table with the two indexes a list needs and
// the tag links, changed by one statement each and stamped as the library stamps its rows.
struct Floor {
  explicit Floor(db::Connection& library) {
    const std::string library_path =
        MUST(db::query_value<std::string>(library, "SELECT file FROM pragma_database_list WHERE name = 'main'"));
    path = std::filesystem::path(library_path).replace_filename("floor.db");
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path.string() + suffix, ignored);
    connection.emplace(MUST(db::Connection::open(path, db::OpenMode::ReadWriteCreate)));
    MUST(connection->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536;"
                                   "CREATE TABLE rows (id INTEGER PRIMARY KEY, url TEXT, title TEXT, collection_id "
                                   "INTEGER, created_at TEXT, updated_at TEXT, deleted_at TEXT, triaged_at TEXT,"
                                   " revision INTEGER);"
                                   "CREATE TABLE links (bookmark_id INTEGER, tag_id INTEGER,"
                                   " PRIMARY KEY (bookmark_id, tag_id)) WITHOUT ROWID;"));
    MUST(db::execute(*connection, "ATTACH ?1 AS lib", library_path));
    MUST(connection->execute_batch(
        "BEGIN;"
        "INSERT INTO rows SELECT id, url, title, collection_id, created_at, updated_at, deleted_at, triaged_at,"
        " revision FROM lib.bookmarks;"
        "INSERT INTO links SELECT bookmark_id, tag_id FROM lib.bookmark_tags;"
        "CREATE INDEX rows_live ON rows (created_at, id) WHERE deleted_at IS NULL;"
        "CREATE INDEX rows_trash ON rows (deleted_at) WHERE deleted_at IS NOT NULL;"
        "COMMIT; DETACH lib; ANALYZE;"));
    checkpoints.emplace(*connection);
  }
  ~Floor() {
    checkpoints.reset();
    connection.reset();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"})
      std::filesystem::remove(path.string() + suffix, ignored);
  }

  // Milliseconds for the change and the stamp in one transaction.
  double change(const std::string& sql, const std::string& ids) {
    const auto start = std::chrono::steady_clock::now();
    MUST(connection->execute_batch("BEGIN"));
    MUST(db::execute(*connection, sql, ids));
    MUST(db::execute(*connection,
                     "UPDATE rows SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ'), revision = revision + 1"
                     " WHERE id IN (SELECT value FROM json_each(?1))",
                     ids));
    MUST(connection->execute_batch("COMMIT"));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  // Milliseconds for the statements of `sql` in one transaction.
  double run(const std::string& sql) {
    const auto start = std::chrono::steady_clock::now();
    MUST(connection->execute_batch(fmt::format("BEGIN; {} COMMIT;", sql)));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

  std::filesystem::path path;
  std::optional<db::Connection> connection;
  std::optional<db::WalCheckpointer> checkpoints;
};

// A copy of the live library with the journal and the log's checkpoints the library handle would
// hold.
struct LiveCopy {
  explicit LiveCopy(const std::string& name)
      : connection(live_library().copy(name)), checkpoints(connection), ids(kBookmarks) {
    std::iota(ids.begin(), ids.end(), 1);
  }

  library::BulkUpdated trash_all() {
    return MUST(library::bulk_update(journal, connection, ids, records::BulkTrash{}));
  }
  records::UndoOutcome undo(std::optional<std::int64_t> command) {
    return MUST(library::undo_command(journal, connection, command));
  }

  db::Connection connection;
  db::WalCheckpointer checkpoints;
  library::UndoJournal journal;
  std::vector<std::int64_t> ids;
  MemoryCounters memory;
};

// The floor of trashing them all and of taking them back: the same change of the same ids by one
// statement each, stamped, on the plain copy.
constexpr std::string_view kFloorTrash =
    "UPDATE rows SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ') WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kFloorRestore =
    "UPDATE rows SET deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1))";

void BM_BulkTrash(benchmark::State& state) {
  LiveCopy live("trash");
  Floor floor(live.connection);
  const std::string ids = values_text(live.ids);
  double floor_ms = 0;
  for (auto _ : state) {
    live.memory.restart(state);
    const library::BulkUpdated done = live.trash_all();
    state.PauseTiming();
    live.memory.measure();
    check(state, done.result.changed == kBookmarks && done.result.command, "not every bookmark was trashed");
    // Back to a live library for the next round.
    live.undo(done.result.command);
    floor_ms += floor.change(std::string(kFloorTrash), ids);
    (void)floor.change(std::string(kFloorRestore), ids);
    state.ResumeTiming();
  }
  live.memory.report(state);
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
}

void BM_UndoBulkTrash(benchmark::State& state) {
  LiveCopy live("undo");
  Floor floor(live.connection);
  const std::string ids = values_text(live.ids);
  double floor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const library::BulkUpdated done = live.trash_all();
    (void)floor.change(std::string(kFloorTrash), ids);
    state.ResumeTiming();
    live.memory.restart(state);
    const records::UndoOutcome outcome = live.undo(done.result.command);
    state.PauseTiming();
    live.memory.measure();
    const auto* undone = std::get_if<records::UndoUndone>(&outcome);
    check(state, undone != nullptr && undone->bookmarks.size() == kBookmarks, "the undo did not bring all back");
    floor_ms += floor.change(std::string(kFloorRestore), ids);
    state.ResumeTiming();
  }
  live.memory.report(state);
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
}

// The floor: the trashed rows and their tag links deleted by one statement each on a plain copy
// of the same library.
void BM_EmptyTrash(benchmark::State& state) {
  MemoryCounters memory;
  offline::LibraryEffects effects;
  double floor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection connection = half_trashed_library().copy("empty");
    std::optional<Floor> floor;
    floor.emplace(connection);
    state.ResumeTiming();
    memory.restart(state);
    const auto purged = MUST(library::purge_bookmarks(connection, library::PurgeAll{}, effects));
    state.PauseTiming();
    memory.measure();
    check(state, purged.size() == kBookmarks / 2, "the trash did not hold 50,000");
    floor_ms += floor->run("DELETE FROM links WHERE bookmark_id IN (SELECT id FROM rows WHERE deleted_at IS NOT NULL);"
                           "DELETE FROM rows WHERE deleted_at IS NOT NULL;");
    floor.reset();
    state.ResumeTiming();
  }
  memory.report(state);
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
}

// The statements a connection starts while this lives; those of triggers are not counted.
class StatementCount {
public:
  explicit StatementCount(db::Connection& connection) : handle_(connection.handle()) {
    sqlite3_trace_v2(handle_, SQLITE_TRACE_STMT, &StatementCount::seen, this);
  }
  ~StatementCount() { sqlite3_trace_v2(handle_, 0, nullptr, nullptr); }
  StatementCount(const StatementCount&) = delete;
  StatementCount& operator=(const StatementCount&) = delete;

  std::int64_t statements() const { return statements_; }

private:
  static int seen(unsigned, void* self, void*, void* text) {
    const std::string_view sql = static_cast<const char*>(text);
    if (!sql.starts_with("--"))
      ++static_cast<StatementCount*>(self)->statements_;
    return 0;
  }
  sqlite3* handle_;
  std::int64_t statements_ = 0;
};

// A copy of the library with every trigger dropped, changed by bare statements in one
// transaction, with the cache as wide and the statement journals where the library's own bulk
// changes have them.
struct SchemaFloor {
  SchemaFloor() : connection(live_library().copy("schema-floor")), checkpoints(connection) {
    const auto triggers = MUST(db::query_rows(connection, "SELECT name FROM sqlite_schema WHERE type = 'trigger'",
                                              db::column<std::string>(0)));
    for (const std::string& name : triggers)
      MUST(connection.execute_batch(fmt::format("DROP TRIGGER \"{}\"", name)));
    tag_id = MUST(db::query_value<std::int64_t>(
        connection, "INSERT INTO tags (uid, name, created_at) VALUES ('schema-floor', 'schema floor tag', "
                    "strftime('%Y-%m-%dT%H:%M:%fZ')) RETURNING id"));
  }

  struct Times {
    double wall_ms = 0;
    double cpu_ms = 0;
  };
  // The runs an undo writes, read from the copy's state before any change (the state every undo
  // puts back), each a JSON array bound as ?4 on in the order given.
  void read_runs(const std::string& ids, const std::vector<std::string>& selects) {
    runs.clear();
    for (const std::string& select : selects)
      runs.push_back(MUST(db::query_value<std::string>(connection, select, ids)));
  }

  // The times of the statements run as one change of `rows` bookmarks (run_floor_change).
  Times change(const std::vector<std::string>& statements, const std::string& ids, std::size_t rows) {
    const std::string now = MUST(db::query_value<std::string>(connection, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ')"));
    const Stopwatch watch;
    bench::run_floor_change(connection, statements, ids, now, tag_id, runs, rows);
    return Times{watch.wall_ms(), watch.cpu_ms()};
  }

  db::Connection connection;
  db::WalCheckpointer checkpoints;
  std::int64_t tag_id = 0;
  std::vector<std::string> runs;
};

constexpr std::string_view kSchemaIds = "WHERE id IN (SELECT value FROM json_each(?1))";

constexpr std::size_t kSelected = 10'000;
constexpr std::int64_t kFloorTag = 1'000'000;

struct TenThousand {
  const char* name;
  records::BulkChange change;
  std::string floor_do;
  std::string floor_undo;
  // The change and its undo as bare statements on the library's own schema, each row written
  // once and answered as the library's change answers it.
  std::vector<std::string> schema_do;
  std::vector<std::string> schema_undo;
  // What the undo's runs are read by, from the state before the change.
  std::vector<std::string> schema_runs;
};

const TenThousand& ten_thousand(std::int64_t kind) {
  const auto stamp = [](std::string_view assignments, std::string_view ids = "?1") {
    return fmt::format("UPDATE bookmarks SET {}updated_at = ?2, revision = revision + 1 WHERE id IN (SELECT value FROM "
                       "json_each({})) RETURNING *",
                       assignments, ids);
  };
  static const TenThousand kinds[] = {
      {"tag",
       records::BulkTag{"bench tag"},
       fmt::format("INSERT INTO links SELECT value, {} FROM json_each(?1) WHERE true ON CONFLICT DO NOTHING",
                   kFloorTag),
       fmt::format("DELETE FROM links WHERE tag_id = {} AND bookmark_id IN (SELECT value FROM json_each(?1))",
                   kFloorTag),
       {"INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT value, ?3 FROM json_each(?1) WHERE true ON CONFLICT "
        "DO NOTHING",
        stamp("triaged_at = COALESCE(triaged_at, ?2), ")},
       // The rows untriaged before get that back; the others only their stamp.
       {"DELETE FROM bookmark_tags WHERE tag_id = ?3 AND bookmark_id IN (SELECT value FROM json_each(?1))",
        stamp("triaged_at = NULL, ", "?4"), stamp("", "?5")},
       bench::tag_undo_runs()},
      {"move",
       records::BulkMove{7},
       "UPDATE rows SET collection_id = 7 WHERE id IN (SELECT value FROM json_each(?1))",
       "UPDATE rows SET collection_id = NULL WHERE id IN (SELECT value FROM json_each(?1))",
       {stamp("collection_id = 7, triaged_at = COALESCE(triaged_at, ?2), ")},
       // Each row its own earlier collection, and the rows untriaged before that too.
       {bench::collections_put_back("", "?4"), bench::collections_put_back("triaged_at = NULL, ", "?5"),
        stamp("triaged_at = NULL, ", "?6")},
       bench::move_undo_runs(7)},
      {"trash",
       records::BulkTrash{},
       "UPDATE rows SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ') WHERE id IN (SELECT value FROM json_each(?1))",
       "UPDATE rows SET deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1))",
       {stamp("deleted_at = ?2, ")},
       {stamp("deleted_at = NULL, ")},
       {}},
  };
  return kinds[kind];
}

// A change of 10,000 bookmarks spread over the library (state.range(1) == 0) or its undo (1),
// with sync off (state.range(2) == 0) or on (1), timed by hand so that the floor can run in the
// same iteration without counting.
void BM_Bulk10k(benchmark::State& state) {
  const TenThousand& kind = ten_thousand(state.range(0));
  const bool undo = state.range(1) == 1;
  const bool synced = state.range(2) == 1;
  LiveCopy live(fmt::format("ten-thousand-{}", kind.name));
  if (synced)
    turn_sync_on(live.connection);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < kSelected; ++i)
    ids.push_back(static_cast<std::int64_t>(1 + i * (kBookmarks / kSelected)));
  const std::string id_text = values_text(ids);
  const std::filesystem::path log_file =
      MUST(db::query_value<std::string>(live.connection, "SELECT file FROM pragma_database_list WHERE name = 'main'")) +
      "-wal";
  std::uintmax_t longest_log = 0;
  Floor floor(live.connection);
  SchemaFloor schema_floor;
  schema_floor.read_runs(id_text, kind.schema_runs);
  double floor_ms = 0;
  SchemaFloor::Times schema_floor_sum;
  double cpu_ms = 0;
  std::int64_t statements = 0;
  for (auto _ : state) {
    std::optional<library::BulkUpdated> done;
    double ms = 0;
    {
      StatementCount counted(live.connection);
      const Stopwatch watch;
      done = MUST(library::bulk_update(live.journal, live.connection, ids, kind.change));
      ms = watch.wall_ms();
      if (!undo) {
        cpu_ms += watch.cpu_ms();
        statements = counted.statements();
      }
    }
    check(state, done->result.changed > 0 && done->result.command, "no bookmark changed");
    const double floor_do = floor.change(kind.floor_do, id_text);
    const SchemaFloor::Times schema_do = schema_floor.change(kind.schema_do, id_text, ids.size());
    {
      StatementCount counted(live.connection);
      const Stopwatch watch;
      const records::UndoOutcome outcome = live.undo(done->result.command);
      check(state, std::holds_alternative<records::UndoUndone>(outcome), "the undo did not bring all back");
      if (undo) {
        ms = watch.wall_ms();
        cpu_ms += watch.cpu_ms();
        statements = counted.statements();
      }
    }
    const double floor_undo = floor.change(kind.floor_undo, id_text);
    const SchemaFloor::Times schema_undo = schema_floor.change(kind.schema_undo, id_text, ids.size());
    floor_ms += undo ? floor_undo : floor_do;
    schema_floor_sum.wall_ms += undo ? schema_undo.wall_ms : schema_do.wall_ms;
    schema_floor_sum.cpu_ms += undo ? schema_undo.cpu_ms : schema_do.cpu_ms;
    state.SetIterationTime(ms / 1000.0);
    std::error_code failed;
    const std::uintmax_t log_size = std::filesystem::file_size(log_file, failed);
    if (!failed)
      longest_log = std::max(longest_log, log_size);
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetLabel(fmt::format("{}{}{}", kind.name, undo ? " undo" : "", synced ? ", sync on" : ""));
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["floor_ms"] = floor_ms / iterations;
  state.counters["schema_floor_ms"] = schema_floor_sum.wall_ms / iterations;
  state.counters["cpu_ms"] = cpu_ms / iterations;
  state.counters["schema_floor_cpu_ms"] = schema_floor_sum.cpu_ms / iterations;
  state.counters["log_MiB"] = static_cast<double>(longest_log) / (1024.0 * 1024.0);
}

// What recording the changes costs: the same bare trash of 10,000 bookmarks and its taking back,
// each in one transaction, with sync on (capture_on_cpu_ms) and with capture off on the same
// library (capture_off_cpu_ms), taking turns in each iteration; thread CPU time of the change.
void BM_Capture10k(benchmark::State& state) {
  LiveCopy live("capture");
  turn_sync_on(live.connection);
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < kSelected; ++i)
    ids.push_back(static_cast<std::int64_t>(1 + i * (kBookmarks / kSelected)));
  const std::string id_text = values_text(ids);
  const auto change = [&](std::string_view deleted_at) {
    const Stopwatch watch;
    MUST(live.connection.execute_batch("BEGIN IMMEDIATE"));
    MUST(db::execute(live.connection, fmt::format("UPDATE bookmarks SET deleted_at = {} {}", deleted_at, kSchemaIds),
                     id_text));
    MUST(live.connection.execute_batch("COMMIT"));
    return watch.cpu_ms();
  };
  const auto both_ways = [&] { return change("strftime('%Y-%m-%dT%H:%M:%fZ')") + change("NULL"); };
  double capture_on = 0;
  double capture_off = 0;
  for (auto _ : state) {
    capture_on += both_ways();
    MUST(sync::set_capture(live.connection, false));
    capture_off += both_ways();
    MUST(sync::set_capture(live.connection, true));
  }
  const auto per_change = [&](double sum) { return sum / static_cast<double>(state.iterations()) / 2; };
  state.counters["capture_on_cpu_ms"] = per_change(capture_on);
  state.counters["capture_off_cpu_ms"] = per_change(capture_off);
}

void one_shot(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

BENCHMARK(BM_BulkTrash)->Apply(one_shot);
BENCHMARK(BM_UndoBulkTrash)->Apply(one_shot);
BENCHMARK(BM_EmptyTrash)->Apply(one_shot);
BENCHMARK(BM_Capture10k)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK(BM_Bulk10k)
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

BENCHMARK_MAIN();
