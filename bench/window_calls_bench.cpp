// The calls the window makes on a library of 100,000 bookmarks, through the program's dispatcher
// with the arguments the page really sends (the date-group `since` times included), each beside
// the bare floor: the same rows in a plain SQLite file with an FTS5 trigram table, timed in the
// same run. The bulk changes are also beside the same schema's floor, the library's own file
// changed by the bare statements the change needs, with the ratio of the medians. The rows after
// an idle release wait for the program's own release (its budget, sooner than its five seconds);
// the fresh-start rows open the file anew, as the program does when it starts. Prints one table:
// the median and the 99th percentile of each row, in milliseconds. Events become the script the
// window hands the page, and the timed calls' answers the text the page receives, as the window's
// bridge makes them.
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "db/connection_options.hpp"
#include "db/rows.hpp"
#include "db/wal_checkpointer.hpp"
#include "library/search/short_words.hpp"
#include "library_db/db_state.hpp"
#include "library_db/idle_release.hpp"
#include "library_generator.hpp"
#include "library_state/library.hpp"
#include "library_state/library_connection.hpp"
#include "offline/library_effects.hpp"
#include "page_calls.hpp"
#include "page_query.hpp"
#include "plain_library.hpp"
#include "program/program.hpp"
#include "put_back_runs.hpp"
#include "transfer/bookmark_import.hpp"
#include "transfer/vacuum_into.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

namespace {

namespace fs = std::filesystem;
using namespace tessalytack;
using commands::Json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTyped = 30;
constexpr std::size_t kBulkRounds = 5;
constexpr std::size_t kBulkIds = 10'000;
constexpr std::int64_t kFloorTag = 1'000'000;
// The pause rows wait this long for the idle release (the program's own, but sooner) and a
// little more for its step to have run.
constexpr std::chrono::milliseconds kPauseQuiet{1000};
constexpr std::chrono::milliseconds kPause = kPauseQuiet + std::chrono::milliseconds{300};
constexpr std::size_t kPauses = 10;
constexpr std::size_t kStarts = 5;
// How long after the first cards show a person starts typing, at the soonest.
constexpr std::chrono::milliseconds kFirstKeyAfter{500};

struct Times {
  std::vector<double> ms;

  double at(double share) {
    std::ranges::sort(ms);
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(share * ms.size()))];
  }
  std::string text() { return fmt::format("{:.1f} (p99 {:.1f})", at(0.5), at(0.99)); }
};

double time_ms(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The CPU time of every thread of the process, which a busy machine bends far less than the wall
// clock: for work that runs on the program's threads while this one waits.
double process_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A dispatcher over states of its own, called as the window calls the program.
struct Window {
  bench::PageEvents events;
  commands::States states;
  commands::App app;
  commands::Dispatcher dispatcher{commands::command_table(), app};

  explicit Window(io::Runtime& runtime) : app(events, states, runtime) {}

  // Registers `state` over the library file and the file's handle, ready.
  void open(std::shared_ptr<library_db::DbState> state, const fs::path& library_file) {
    states.manage(std::move(state));
    auto library = library_state::Library::make(library_state::LibraryPaths::for_library_file(library_file));
    library->set_status(library_state::StatusReady{false, std::nullopt});
    states.manage(std::move(library));
  }

  Json call(std::string_view name, const Json& args) {
    commands::CallAnswer answer = commands::call_command(dispatcher, name, args);
    if (!answer.resolved) {
      fmt::print(stderr, "{} failed: {}\n", name, answer.value.dump());
      std::exit(1);
    }
    return std::move(answer.value);
  }

  // The answer's text as the page receives it; read it with bench::page_answer_value(), after the
  // timing.
  std::string call_text(std::string_view name, Json args) {
    return bench::call_page(dispatcher, name, std::move(args));
  }
};

struct Program {
  fs::path folder = bench::make_bench_folder("bench-window");
  fs::path library_file = folder / "tessalytack.db";
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  Window window{runtime};
  std::uintmax_t library_bytes = 0;

  Program() {
    db::Connection connection = bench::generate_library(library_file);
    MUST(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    library_bytes = fs::file_size(library_file);
    window.open(library_db::db_state_new(std::move(connection), std::make_shared<offline::LibraryEffects>(),
                                         runtime.make_serial()),
                library_file);
  }
  ~Program() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  Json call(std::string_view name, const Json& args) { return window.call(name, args); }
  std::string call_text(std::string_view name, Json args) { return window.call_text(name, std::move(args)); }
};

// The program as it starts on the library file: a connection of its own with nothing read yet,
// its idle release (the program's budget, after kPauseQuiet), the read ahead of the copy short
// words are looked for in that the open begins, and a dispatcher over them.
struct Started {
  Window window;
  std::shared_ptr<library_db::IdleRelease> release;

  Started(io::Runtime& runtime, const fs::path& library_file)
      : window(runtime), release(library_db::IdleRelease::make(runtime, kPauseQuiet, program::kIdleCacheKeepKib)) {
    auto state =
        library_db::db_state_new(MUST(library_state::open_library_connection(library_file, db::OpenMode::ReadWrite)),
                                 std::make_shared<offline::LibraryEffects>(), runtime.make_serial());
    release->watch(state);
    library::read_short_words_ahead(state);
    window.open(std::move(state), library_file);
  }

  void call(std::string_view name, const Json& args) { (void)window.call_text(name, args); }
};

// The same rows in a plain file: one table, one FTS5 trigram table over the searchable texts,
// the tag links, and the one index a newest-first page needs.
struct Floor {
  fs::path path;
  db::Connection connection;
  std::uintmax_t bytes = 0;

  // The floor's file as a fresh start finds it: a connection of its own with nothing read yet.
  [[nodiscard]] Floor reopened() const { return Floor(path); }

  Floor(const fs::path& library_file, const fs::path& file)
      : path(file), connection(MUST(db::Connection::open(path, db::OpenMode::ReadWriteCreate))) {
    MUST(connection.execute_batch(fmt::format(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536; {}", bench::kPlainTables)));
    MUST(db::execute(connection, "ATTACH ?1 AS lib", library_file.string()));
    MUST(connection.execute_batch(
        fmt::format("BEGIN; {}{} COMMIT; DETACH lib; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);", bench::kPlainFill,
                    bench::kPlainLiveIndexes)));
    bytes = fs::file_size(path);
    // The orders by title and site, for the page rows only: the file's size above is the bare one.
    MUST(connection.execute_batch(fmt::format("{} ANALYZE;", bench::kPlainOrderIndexes)));
  }

  explicit Floor(const fs::path& file)
      : path(file), connection(MUST(db::Connection::open(path, db::OpenMode::ReadWrite))) {
    MUST(connection.execute_batch("PRAGMA cache_size = -65536;"));
  }

  void run(std::string_view sql, const std::string& text = {}) {
    db::Statement statement = MUST(connection.prepare(sql));
    if (!text.empty())
      MUST(statement.bind(1, db::Value{text}));
    while (MUST(statement.step()))
      benchmark_sink += 1;
  }

  // A word of fewer than three letters: a scan with LIKE, counted and paged.
  void scan(const std::string& word) {
    const std::string like = "%" + word + "%";
    constexpr std::string_view where =
        " WHERE deleted_at IS NULL AND (title LIKE ?1 OR url LIKE ?1 OR domain LIKE ?1 OR description LIKE ?1"
        " OR notes LIKE ?1 OR id IN (SELECT l.bookmark_id FROM links l JOIN tags t ON t.id = l.tag_id"
        " WHERE t.name LIKE ?1))";
    run(fmt::format("SELECT count(*) FROM rows{}", where), like);
    run(fmt::format("SELECT * FROM rows{} ORDER BY created_at DESC, id DESC LIMIT 101", where), like);
  }
  // A longer word through the trigram table, counted and paged.
  void match(const std::string& word) {
    const std::string quoted = "\"" + word + "\"";
    constexpr std::string_view where =
        " WHERE deleted_at IS NULL AND id IN (SELECT rowid FROM search WHERE search MATCH ?1)";
    run(fmt::format("SELECT count(*) FROM rows{}", where), quoted);
    run(fmt::format("SELECT * FROM rows{} ORDER BY created_at DESC, id DESC LIMIT 101", where), quoted);
  }
  // The least a first page needs: the live rows counted as all rows less the trashed ones (a
  // count of the whole table reads only its index pages), one range count per `since` time, and
  // the page itself.
  void first_page(const std::vector<std::string>& since) {
    run("SELECT count(*) FROM rows");
    run("SELECT count(*) FROM rows WHERE deleted_at IS NOT NULL");
    for (const std::string& time : since)
      run("SELECT count(*) FROM rows WHERE deleted_at IS NULL AND created_at >= ?1", time);
    run("SELECT * FROM rows WHERE deleted_at IS NULL ORDER BY created_at DESC, id DESC LIMIT 101");
  }
  // The first page in another order, with its counts as in first_page.
  void first_page_in(std::string_view sort, const std::vector<std::string>& since) {
    run("SELECT count(*) FROM rows");
    run("SELECT count(*) FROM rows WHERE deleted_at IS NOT NULL");
    for (const std::string& time : since)
      run("SELECT count(*) FROM rows WHERE deleted_at IS NULL AND created_at >= ?1", time);
    run(fmt::format("SELECT * FROM rows WHERE deleted_at IS NULL ORDER BY {} LIMIT 101",
                    bench::plain_order(sort).order));
  }
  // The page after the 100th row of the sort, by its values.
  void next_page(std::string_view sort) {
    const auto [order, after] = bench::plain_order(sort);
    db::Statement last = MUST(connection.prepare(fmt::format(
        "SELECT created_at, id, title, domain FROM rows WHERE deleted_at IS NULL ORDER BY {} LIMIT 1 OFFSET 99",
        order)));
    MUST(last.step());
    const db::Row row = last.row();
    const std::string at = MUST(row.get<std::string>(0));
    const std::int64_t id = MUST(row.get<std::int64_t>(1));
    const std::string key = MUST(row.get<std::string>(sort == "site" ? 3 : 2));
    next_sql = fmt::format("SELECT * FROM rows WHERE deleted_at IS NULL AND {} ORDER BY {} LIMIT 101", after, order);
    next_at = at;
    next_id = id;
    next_key = key;
  }
  void run_next() {
    db::Statement statement = MUST(connection.prepare(next_sql));
    MUST(statement.bind(1, db::Value{next_at}));
    MUST(statement.bind(2, db::Value{next_id}));
    if (statement.parameter_count() > 2)
      MUST(statement.bind(3, db::Value{next_key}));
    while (MUST(statement.step()))
      benchmark_sink += 1;
  }
  std::string next_sql;
  std::string next_at;
  std::int64_t next_id = 0;
  std::string next_key;

  // A change of the rows in one transaction, and optionally of their full-text rows.
  void change(std::string_view sql, const std::string& ids, std::string_view search_sql = {}) {
    MUST(connection.execute_batch("BEGIN"));
    MUST(db::execute(connection, sql, ids));
    if (!search_sql.empty())
      MUST(db::execute(connection, search_sql, ids));
    MUST(db::execute(connection,
                     "UPDATE rows SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ'), revision = revision + 1"
                     " WHERE id IN (SELECT value FROM json_each(?1))",
                     ids));
    MUST(connection.execute_batch("COMMIT"));
  }

  std::size_t benchmark_sink = 0;
};

// Where the pages of a file go: each table and index with its share, largest first.
void print_pages(const fs::path& file, std::string_view title) {
  db::Connection connection = MUST(db::Connection::open(file, db::OpenMode::ReadOnly));
  struct Object {
    std::string name;
    std::int64_t bytes;
    std::int64_t unused;
  };
  const auto objects = MUST(db::query_rows(
      connection, "SELECT name, sum(pgsize), sum(unused) FROM dbstat GROUP BY name ORDER BY 2 DESC LIMIT 16",
      [](const db::Row& row) -> std::expected<Object, db::DbError> {
        return Object{TRY(row.get<std::string>(0)), TRY(row.get<std::int64_t>(1)), TRY(row.get<std::int64_t>(2))};
      }));
  const auto free_pages = MUST(db::query_value<std::int64_t>(connection, "PRAGMA freelist_count"));
  const auto page_size = MUST(db::query_value<std::int64_t>(connection, "PRAGMA page_size"));
  fmt::print("\n{} (free list {:.2f} MB)\n| object | MB | unused MB |\n|---|---|---|\n", title,
             static_cast<double>(free_pages * page_size) / 1e6);
  for (const Object& object : objects)
    fmt::print("| {} | {:.2f} | {:.2f} |\n", object.name, static_cast<double>(object.bytes) / 1e6,
               static_cast<double>(object.unused) / 1e6);
}

// The library's bookmarks (the trashed ones too) as a browser's bookmark file gives them: address,
// title, time, tags and folders.
transfer::BookmarkFile bookmark_file_of(const fs::path& library_file) {
  db::Connection connection = MUST(db::Connection::open(library_file, db::OpenMode::ReadOnly));
  transfer::BookmarkFile file;
  file.links = MUST(db::query_rows(
      connection,
      "SELECT b.url, b.title, b.created_at, g.name, p.name, c.name,"
      " (SELECT json_group_array(t.name) FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id"
      "  WHERE bt.bookmark_id = b.id)"
      " FROM bookmarks b LEFT JOIN collections c ON c.id = b.collection_id"
      " LEFT JOIN collections p ON p.id = c.parent_id LEFT JOIN collections g ON g.id = p.parent_id ORDER BY b.id",
      [](const db::Row& row) -> std::expected<transfer::FileLink, db::DbError> {
        transfer::FileLink link{.url = TRY(row.get<std::string>(0)),
                                .title = TRY(row.get<std::string>(1)),
                                .created_at = TRY(row.get<std::string>(2))};
        for (int column = 3; column < 6; ++column)
          if (auto name = TRY(row.get<std::optional<std::string>>(column)))
            link.collection_path.push_back(std::move(*name));
        link.tags = Json::parse(TRY(row.get<std::string>(6))).get<std::vector<std::string>>();
        return link;
      }));
  return file;
}

// The same bookmarks brought into an empty library by one import, as a person moving from a
// browser brings them: the size of the file that leaves.
std::uintmax_t imported_library(const fs::path& library_file, const fs::path& imported) {
  const transfer::BookmarkFile file = bookmark_file_of(library_file);
  db::Connection connection =
      bench::generate_library(imported, bench::LibraryShape{.bookmarks = 0, .tags = 0, .collections = 0, .trashed = 0});
  const auto report =
      MUST(transfer::import_links(connection, file, false, std::chrono::sys_days(std::chrono::year(2026) / 1 / 1), {}));
  if (report.added != file.links.size()) {
    fmt::print(stderr, "the import added {} of {} bookmarks\n", report.added, file.links.size());
    std::exit(1);
  }
  MUST(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
  return fs::file_size(imported);
}

// The library's own file, copied before any call, changed by the bare set-based statements a bulk
// change needs to have the same effect: the same indexes and triggers (sync capture off, as in the
// program's file here), the program's connection settings, its page cache widened for the change
// as the program widens it, the log copied on a thread of its own as the library handle's is. The
// rows the change works on are counted and their earlier values read, the change is made, every
// written row is read back once with its tags (for the change's events) and the transaction
// commits: the least SQLite work for what the program answers, with none of its own.
struct SchemaFloor {
  explicit SchemaFloor(const fs::path& file)
      : connection(MUST(library_state::open_library_connection(file, db::OpenMode::ReadWrite))),
        checkpoints(connection) {
    tag_id = MUST(db::query_value<std::int64_t>(
        connection, "INSERT INTO tags (uid, name, created_at) VALUES ('schema-floor', 'schema floor tag', "
                    "strftime('%Y-%m-%dT%H:%M:%fZ')) RETURNING id"));
  }

  // The statements as one change over `ids` (run_floor_change), with the time of now.
  void change(const std::vector<std::string>& statements, const std::string& ids) {
    const std::string now = MUST(db::query_value<std::string>(connection, "SELECT strftime('%Y-%m-%dT%H:%M:%fZ')"));
    sink += bench::run_floor_change(connection, statements, ids, now, tag_id, runs, kBulkIds);
  }

  // One change: the read of the rows it works on with the earlier values of what it writes
  // (`earlier`, in the state `where`), its writes, and the read of the written rows' tags.
  static std::vector<std::string> change_of(std::string_view earlier, std::string_view where,
                                            std::vector<std::string> writes) {
    std::vector<std::string> statements{fmt::format(
        "SELECT id, {} FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1)) AND {}", earlier, where)};
    statements.insert(statements.end(), writes.begin(), writes.end());
    statements.emplace_back("SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id"
                            " WHERE bt.bookmark_id IN (SELECT value FROM json_each(?1))"
                            " ORDER BY bt.bookmark_id, bt.tag_id");
    return statements;
  }
  // The write of a bulk change: its assignments, the stamp, the rows answered; over the ids of
  // ?1, or of the parameter named.
  static std::string stamped(std::string_view assignments, std::string_view ids = "?1") {
    return fmt::format("UPDATE bookmarks SET {}updated_at = ?2, revision = revision + 1"
                       " WHERE id IN (SELECT value FROM json_each({})) RETURNING *",
                       assignments, ids);
  }
  // The runs an undo writes, as the program gathers them: the rows whose undo writes the same
  // columns, read from the file's state before any change (the state every undo puts back).
  // Each is a JSON array, bound as ?4 on in the order given.
  void read_runs(const std::string& ids, const std::vector<std::string>& selects) {
    runs.clear();
    for (const std::string& select : selects)
      runs.push_back(MUST(db::query_value<std::string>(connection, select, ids)));
  }
  db::Connection connection;
  db::WalCheckpointer checkpoints;
  std::int64_t tag_id = 0;
  std::vector<std::string> runs;
  std::size_t sink = 0;
};

struct Row {
  std::string scenario;
  std::string program;
  std::string floor;
  std::string target;
};

void print(const std::vector<Row>& rows) {
  fmt::print("\n| scenario | program | bare floor | target |\n|---|---|---|---|\n");
  for (const auto& row : rows)
    fmt::print("| {} | {} | {} | {} |\n", row.scenario, row.program, row.floor, row.target);
}

} // namespace

// With "search", "first" or "bulk" as its argument, only those rows run (a profile of one part);
// "tag", "move" or "trash" runs that one bulk row alone, "start" the fresh start alone, "file"
// the file's size alone, with where its pages go, and "keystroke" followed by a word that word's
// keystroke row alone, typed many more times, for a profile of one search call.
int main(int argc, char** argv) {
  const std::string_view asked = argc > 1 ? argv[1] : "";
  const std::string profiled = asked == "keystroke" && argc > 2 ? argv[2] : "";
  if (asked == "keystroke" && profiled.empty()) {
    fmt::print(stderr, "keystroke needs the word to type\n");
    return 2;
  }
  const bool one_bulk = asked == "tag" || asked == "move" || asked == "trash";
  const std::string_view only = one_bulk ? "bulk" : asked;
  const auto wanted = [&](std::string_view kind) { return !one_bulk || asked == kind; };
  const bool search_rows = only.empty() || only == "search";
  const bool first_rows = only.empty() || only == "search" || only == "first";
  Program program;
  // Before any call has written to it.
  const fs::path schema_floor_file = program.folder / "schema-floor.db";
  if (only.empty() || only == "bulk")
    fs::copy_file(program.library_file, schema_floor_file);
  Floor floor(program.library_file, program.folder / "floor.db");
  std::vector<Row> rows;

  // `before` runs ahead of each timed pair, outside the times.
  const std::size_t typings = profiled.empty() ? kTyped : kTyped * 20;
  const auto typed = [&](const std::string& word, bool scans, const std::function<void()>& before) {
    Times mine;
    Times cpu;
    Times bare;
    const Json args = bench::window_query(word);
    (void)program.call("get_bookmarks", args);
    for (std::size_t i = 0; i < typings; ++i) {
      before();
      const double cpu_before = process_cpu_ms();
      mine.ms.push_back(time_ms([&] { (void)program.call_text("get_bookmarks", args); }));
      cpu.ms.push_back(process_cpu_ms() - cpu_before);
      bare.ms.push_back(time_ms([&] { scans ? floor.scan(word) : floor.match(word); }));
    }
    // The CPU time beside the wall clock tells the call's own work from its waits for threads.
    return std::pair{fmt::format("{}; CPU {}", mine.text(), cpu.text()), bare.text()};
  };
  const auto scans = [](std::string_view word) { return word.size() < 3 || word == "港町"; };
  const std::vector<std::string> words = profiled.empty()
                                             ? std::vector<std::string>{"h", "ha", "har", "harb", "harbo", "港町", "go"}
                                             : std::vector<std::string>{profiled};
  for (const std::string& word : words) {
    if (!search_rows && profiled.empty())
      break;
    auto [mine, bare] = typed(word, scans(word), [] {});
    rows.push_back({fmt::format("keystroke `{}`", word), mine, bare,
                    word.size() >= 3 && word != "港町" ? "≤ 3× floor, ≤ 20 ms p99" : "≤ 20 ms p99"});
  }
  if (search_rows) {
    // After any change the kept copy of the texts is read again: the first short word pays it.
    Times mine;
    Times bare;
    const Json args = bench::window_query("h");
    const Json one = program.call("get_bookmark_ids", bench::window_query(""))[0];
    for (std::size_t i = 0; i < kBulkRounds; ++i) {
      // One of the two always writes.
      for (const bool favorite : {true, false})
        (void)program.call("bulk_update", Json{{"ids", Json::array({one})},
                                               {"change", {{"action", "favorite"}, {"favorite", favorite}}}});
      mine.ms.push_back(time_ms([&] { (void)program.call_text("get_bookmarks", args); }));
      bare.ms.push_back(time_ms([&] { floor.scan("h"); }));
    }
    rows.push_back({"keystroke `h` right after an edit", mine.text(), bare.text(), "(not in the issue)"});
  }
  // The program gives its memory back once the library is idle for a few seconds: the first
  // search or page after a pause reads again what its release let go (from the system's file
  // cache here). The floor comes after the same pause, its cache emptied.
  if (first_rows) {
    Started started(program.runtime, program.library_file);
    const auto paused = [&](const std::string& scenario, const Json& args, const std::function<void()>& bare_work) {
      Times mine;
      Times bare;
      started.call("get_bookmarks", args);
      for (std::size_t i = 0; i < kPauses; ++i) {
        std::this_thread::sleep_for(kPause);
        mine.ms.push_back(time_ms([&] { started.call("get_bookmarks", args); }));
        db::release_cache_memory(floor.connection);
        std::this_thread::sleep_for(kPause);
        bare.ms.push_back(time_ms(bare_work));
      }
      rows.push_back({scenario + " after an idle release", mine.text(), bare.text(), "≤ 20 ms"});
    };
    for (const std::string word : {"h", "harb"}) {
      if (!search_rows)
        break;
      paused(fmt::format("keystroke `{}`", word), bench::window_query(word),
             [&] { scans(word) ? floor.scan(word) : floor.match(word); });
    }
    const Json first = bench::window_query("");
    const std::vector<std::string> since = first["query"]["since"];
    paused("first page, newest, with `since`,", first, [&] { floor.first_page(since); });
  }
  // A fresh start: the first page, then a one-letter word typed at once (it waits for the copy
  // short words are looked for in, made right after the first page), and in another start the
  // word typed a moment after the cards show; the floor is the same word over a fresh
  // connection to the bare file.
  if (search_rows || only == "start") {
    Times page;
    Times at_once;
    Times at_once_cpu;
    Times later;
    Times bare_page;
    Times bare;
    const std::vector<std::string> since = bench::window_query("")["query"]["since"];
    for (std::size_t i = 0; i < kStarts; ++i) {
      {
        Started started(program.runtime, program.library_file);
        page.ms.push_back(time_ms([&] { started.call("get_bookmarks", bench::window_query("")); }));
        const double cpu = process_cpu_ms();
        at_once.ms.push_back(time_ms([&] { started.call("get_bookmarks", bench::window_query("h")); }));
        at_once_cpu.ms.push_back(process_cpu_ms() - cpu);
      }
      {
        Started started(program.runtime, program.library_file);
        started.call("get_bookmarks", bench::window_query(""));
        std::this_thread::sleep_for(kFirstKeyAfter);
        later.ms.push_back(time_ms([&] { started.call("get_bookmarks", bench::window_query("h")); }));
      }
      Floor fresh_floor = floor.reopened();
      bare_page.ms.push_back(time_ms([&] { fresh_floor.first_page(since); }));
      bare.ms.push_back(time_ms([&] { fresh_floor.scan("h"); }));
    }
    rows.push_back({"fresh start: first page", page.text(), bare_page.text(), "(not in the issue)"});
    rows.push_back({"fresh start: keystroke `h` at once after the first page (its CPU time) / after a further moment",
                    fmt::format("{} ({} CPU) / {}", at_once.text(), at_once_cpu.text(), later.text()), bare.text(),
                    "≤ 20 ms"});
  }

  if (first_rows) {
    Times mine;
    Times bare;
    const Json args = bench::window_query("");
    const std::vector<std::string> since = args["query"]["since"];
    (void)program.call("get_bookmarks", args);
    for (std::size_t i = 0; i < kTyped; ++i) {
      mine.ms.push_back(time_ms([&] { (void)program.call_text("get_bookmarks", args); }));
      bare.ms.push_back(time_ms([&] { floor.first_page(since); }));
    }
    rows.push_back({"first page, newest, with `since`", mine.text(), bare.text(), "≤ 5 ms"});
    // The page groups by date, and so sends `since`, only in the newest and oldest orders.
    for (const std::string sort : {"oldest", "title", "site"}) {
      Times in_order;
      Times bare_in_order;
      const Json sorted = bench::window_query("", sort);
      const std::vector<std::string> sorted_since = sorted["query"].value("since", std::vector<std::string>{});
      (void)program.call("get_bookmarks", sorted);
      for (std::size_t i = 0; i < kTyped; ++i) {
        in_order.ms.push_back(time_ms([&] { (void)program.call_text("get_bookmarks", sorted); }));
        bare_in_order.ms.push_back(time_ms([&] { floor.first_page_in(sort, sorted_since); }));
      }
      rows.push_back({fmt::format("first page, {}{}", sort, sorted_since.empty() ? "" : ", with `since`"),
                      in_order.text(), bare_in_order.text(), "≤ 5 ms"});
    }
    for (const std::string sort : {"newest", "oldest", "title", "site"}) {
      Times next;
      Times bare_next;
      const Json sorted = bench::window_query("", sort);
      const Json after = bench::window_next_query(sorted, program.call("get_bookmarks", sorted)["next"]);
      floor.next_page(sort);
      (void)program.call("get_bookmarks", after);
      for (std::size_t i = 0; i < kTyped; ++i) {
        next.ms.push_back(time_ms([&] { (void)program.call_text("get_bookmarks", after); }));
        bare_next.ms.push_back(time_ms([&] { floor.run_next(); }));
      }
      rows.push_back({fmt::format("next page by cursor, {}", sort), next.text(), bare_next.text(), "≤ 2 ms"});
    }
  }
  // The same rows three ways, each beside the bare file made from its own rows: grown row by row
  // in no order of any index, with each row indexed as it is written, as the program's adds
  // index it; the benchmarks' own file, written with the upkeep paused and run once at the end,
  // as a synced batch is written; and as one import writes them.
  const fs::path grown = program.folder / "grown.db";
  const fs::path imported = program.folder / "imported.db";
  const auto file_rows = [&] {
    const auto size_row = [&](std::string scenario, std::uintmax_t bytes, std::uintmax_t bare) {
      rows.push_back({std::move(scenario),
                      fmt::format("{:.1f} MB ({:.3f}×)", static_cast<double>(bytes) / 1e6,
                                  static_cast<double>(bytes) / static_cast<double>(bare)),
                      fmt::format("{:.1f} MB", static_cast<double>(bare) / 1e6), "≤ 1.3× bare"});
    };
    {
      db::Connection connection = bench::generate_library(grown, bench::LibraryShape{.indexed_row_by_row = true});
      MUST(connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"));
    }
    // The generator writes the same rows either way, so the bare file is the same too.
    size_row("library file per 100k, grown row by row", fs::file_size(grown), floor.bytes);
    size_row("library file per 100k, indexed once at the end, as a synced batch is", program.library_bytes,
             floor.bytes);
    // The same file written afresh, as the program writes its backup copies and a restored file.
    const fs::path compacted = program.folder / "compacted.db";
    {
      db::Connection reader = MUST(db::Connection::open(program.library_file, db::OpenMode::ReadOnly));
      if (auto written = transfer::vacuum_into(reader, compacted); !written) {
        fmt::print(stderr, "the compacted copy failed: {}\n", written.error());
        std::exit(1);
      }
    }
    size_row("library file per 100k, compacted as a backup copy is", fs::file_size(compacted), floor.bytes);
    const std::uintmax_t imported_bytes = imported_library(program.library_file, imported);
    const Floor imported_floor(imported, program.folder / "imported-floor.db");
    size_row("library file per 100k, as one import writes it", imported_bytes, imported_floor.bytes);
  };
  if (only == "file") {
    file_rows();
    print(rows);
    print_pages(grown, "The library file's pages, grown row by row:");
    print_pages(program.library_file, "The library file's pages, indexed once at the end:");
    print_pages(imported, "The library file's pages, as one import writes it:");
    print_pages(floor.path, "The bare file's pages, its title and site orders included:");
    return 0;
  }
  if (!only.empty() && only != "bulk") {
    print(rows);
    return 0;
  }

  // The newest 10,000 live bookmarks, as a selection of the list would give them.
  Json all_ids = program.call("get_bookmark_ids", bench::window_query(""));
  std::vector<std::int64_t> ids(all_ids.begin(), all_ids.begin() + kBulkIds);
  const std::string id_text = Json(ids).dump();
  MUST(db::execute(floor.connection, "INSERT INTO tags (id, name) VALUES (?1, 'bench tag')", kFloorTag));

  SchemaFloor schema_floor(schema_floor_file);

  // A change and its undo: by the program, by the same schema's bare statements, and as plain
  // statements on the plain rows.
  struct Floors {
    std::string plain_do;
    std::string plain_undo;
    std::vector<std::string> schema_do;
    std::vector<std::string> schema_undo;
    // What the undo's runs are read by, from the state before the change.
    std::vector<std::string> schema_runs;
  };
  const auto bulk = [&](const std::string& scenario, const Json& change, const Floors& floors) {
    Times done;
    Times undone;
    Times bare_done;
    Times bare_undone;
    Times schema_done;
    Times schema_undone;
    schema_floor.read_runs(id_text, floors.schema_runs);
    for (std::size_t i = 0; i < kBulkRounds; ++i) {
      std::string text;
      done.ms.push_back(time_ms([&] {
        text = program.call_text("bulk_update", Json{{"ids", ids}, {"change", change}});
      }));
      const Json answer = bench::page_answer_value("bulk_update", text);
      if (answer.value("changed", 0) == 0) {
        fmt::print(stderr, "{}: {} changed\n", scenario, answer.dump());
        std::exit(1);
      }
      undone.ms.push_back(time_ms([&] { text = program.call_text("undo", Json{{"command", answer["command"]}}); }));
      (void)bench::page_answer_value("undo", text);
      schema_done.ms.push_back(time_ms([&] { schema_floor.change(floors.schema_do, id_text); }));
      schema_undone.ms.push_back(time_ms([&] { schema_floor.change(floors.schema_undo, id_text); }));
      bare_done.ms.push_back(time_ms([&] { floor.change(floors.plain_do, id_text); }));
      bare_undone.ms.push_back(time_ms([&] { floor.change(floors.plain_undo, id_text); }));
    }
    const double ratio_done = done.at(0.5) / schema_done.at(0.5);
    const double ratio_undone = undone.at(0.5) / schema_undone.at(0.5);
    rows.push_back({scenario + " / its undo", fmt::format("{} / {}", done.text(), undone.text()),
                    fmt::format("same schema {} / {} ({:.2f}× / {:.2f}×); plain rows {} / {}", schema_done.text(),
                                schema_undone.text(), ratio_done, ratio_undone, bare_done.text(), bare_undone.text()),
                    "≤ 200 ms each"});
  };
  const std::string tag_in = fmt::format("INSERT INTO links SELECT value, {} FROM json_each(?1) WHERE true"
                                         " ON CONFLICT DO NOTHING",
                                         kFloorTag);
  const std::string tag_out = fmt::format(
      "DELETE FROM links WHERE tag_id = {} AND bookmark_id IN (SELECT value FROM json_each(?1))", kFloorTag);
  constexpr std::string_view kLive = "deleted_at IS NULL";
  if (wanted("tag")) {
    bulk("bulk tag 10k, rows only", Json{{"action", "tag"}, {"name", "bench tag"}},
         Floors{tag_in, tag_out,
                SchemaFloor::change_of("triaged_at", kLive,
                                       {"INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT value, ?3 FROM "
                                        "json_each(?1) WHERE true ON CONFLICT DO NOTHING",
                                        SchemaFloor::stamped("triaged_at = COALESCE(triaged_at, ?2), ")}),
                // The rows untriaged before get that back; the others only their stamp.
                SchemaFloor::change_of("triaged_at", kLive,
                                       {"DELETE FROM bookmark_tags WHERE tag_id = ?3 AND bookmark_id IN (SELECT value "
                                        "FROM json_each(?1))",
                                        SchemaFloor::stamped("triaged_at = NULL, ", "?4"),
                                        SchemaFloor::stamped("", "?5")}),
                bench::tag_undo_runs()});
    // The plain floor again with the tag written into the full-text rows, as a searchable tag needs.
    rows.back().scenario = "bulk tag 10k / its undo";
    Times with_search;
    Times undo_search;
    for (std::size_t i = 0; i < kBulkRounds; ++i) {
      with_search.ms.push_back(time_ms([&] {
        floor.change(tag_in, id_text,
                     "UPDATE search SET tags = coalesce(tags || ' ', '') || 'bench tag'"
                     " WHERE rowid IN (SELECT value FROM json_each(?1))");
      }));
      undo_search.ms.push_back(time_ms([&] {
        floor.change(tag_out, id_text,
                     "UPDATE search SET tags = nullif(replace(tags, 'bench tag', ''), '')"
                     " WHERE rowid IN (SELECT value FROM json_each(?1))");
      }));
    }
    rows.back().floor += fmt::format("; plain rows with tags in FTS {} / {}", with_search.text(), undo_search.text());
  }
  if (wanted("move"))
    bulk("bulk move 10k", Json{{"action", "move"}, {"collection_id", 7}},
         Floors{"UPDATE rows SET collection_id = 7 WHERE id IN (SELECT value FROM json_each(?1))",
                "UPDATE rows SET collection_id = NULL WHERE id IN (SELECT value FROM json_each(?1))",
                SchemaFloor::change_of(
                    "collection_id, triaged_at", kLive,
                    {SchemaFloor::stamped("collection_id = 7, triaged_at = COALESCE(triaged_at, ?2), ")}),
                // Each row its own earlier collection, and the rows untriaged before that too.
                SchemaFloor::change_of("collection_id, triaged_at", kLive,
                                       {bench::collections_put_back("", "?4"),
                                        bench::collections_put_back("triaged_at = NULL, ", "?5"),
                                        SchemaFloor::stamped("triaged_at = NULL, ", "?6")}),
                bench::move_undo_runs(7)});
  if (wanted("trash"))
    bulk("bulk trash 10k", Json{{"action", "trash"}},
         Floors{"UPDATE rows SET deleted_at = strftime('%Y-%m-%dT%H:%M:%fZ') WHERE id IN (SELECT value FROM "
                "json_each(?1))",
                "UPDATE rows SET deleted_at = NULL WHERE id IN (SELECT value FROM json_each(?1))",
                SchemaFloor::change_of("deleted_at", kLive, {SchemaFloor::stamped("deleted_at = ?2, ")}),
                SchemaFloor::change_of("deleted_at", "deleted_at IS NOT NULL",
                                       {SchemaFloor::stamped("deleted_at = NULL, ")}),
                {}});

  file_rows();
  print(rows);
  return 0;
}
