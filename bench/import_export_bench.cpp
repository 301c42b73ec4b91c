// Importing a browser bookmark file of 50,000 links (500 folders three levels deep, 3 % of the
// addresses repeated, titles in several scripts) into an empty library and into one of 100,000
// bookmarks, beside the bare floor of the same rows put into a plain SQLite table with a trigram
// full-text index in one transaction; and exporting those 50,000 bookmarks in each format into a
// file, as the export command does, each export beside its floor timed in the same run
// (..._Floor): the same rows read by one statement, newest first with their tags, written as the
// same format by a few lines of plain escaping into one text, and the text written to a file
// beside the target, flushed and renamed over it, with no program code in between.
// The import reports its peak resident memory (peak_MiB), the floor's time (floor_ms) and how
// many times the floor it takes (ratio). The same file is also imported as the page asks for it,
// through the dispatcher with the bridge's JSON texts, each way in a fresh process (this program
// started again) whose peak and growth are measured: by text (the page reads the picked file and
// sends its text back), by handle (the program reads the picked file for the preview and imports
// what it read) and dropped (the page sends a dropped file's text once, for the preview, and the
// program imports what it read); BM_ImportBookmarkFile's peak is the reader and the import called
// directly.
#include "bench_copies.hpp"
#include "library_generator.hpp"
#include "peak_memory.hpp"

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "commands/app.hpp"
#include "commands/headless.hpp"
#include "commands/transfer/picked_import.hpp"
#include "db/connection.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "db/wal_checkpointer.hpp"
#include "library_db/db_state.hpp"
#include "offline/library_effects.hpp"
#include "program/program.hpp"
#include "records/json_document.hpp"
#include "transfer/bookmark_file.hpp"
#include "transfer/bookmark_import.hpp"
#include "transfer/library_export.hpp"
#include "transfer/write_text_file.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tessalytack;

constexpr std::size_t kLinks = 50'000;
constexpr std::size_t kFolders = 500;

// 10 top-level folders of 10 folders of 5: 500 folders at the third level, 100 links in each.
const std::string& bookmark_file() {
  static const std::string text = [] {
    const auto& words = bench::generator_words();
    std::string out = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; "
                      "charset=UTF-8\">\n<TITLE>Bookmarks</TITLE>\n<H1>Bookmarks</H1>\n<DL><p>\n";
    std::size_t link = 0;
    const auto word = [&](std::size_t i) -> const std::string& {
      const auto& script = words[i % words.size()];
      return script[(i / words.size()) % script.size()];
    };
    for (std::size_t top = 0; top < 10; ++top) {
      out += fmt::format("    <DT><H3 ADD_DATE=\"1600000000\">{} {}</H3>\n    <DL><p>\n", word(top), top);
      for (std::size_t middle = 0; middle < 10; ++middle) {
        out += fmt::format("        <DT><H3>{} {}</H3>\n        <DL><p>\n", word(top * 10 + middle + 7), middle);
        for (std::size_t low = 0; low < kFolders / 100; ++low) {
          out += fmt::format("            <DT><H3>{} {}</H3>\n            <DL><p>\n", word(link + 3), low);
          for (std::size_t i = 0; i < kLinks / kFolders; ++i, ++link) {
            // Every 33rd link repeats an address of the folder before.
            const std::size_t address = link % 33 == 32 && link >= 100 ? link - 100 : link;
            out += fmt::format("                <DT><A HREF=\"https://site{}.example/page/{}?q={}\" "
                               "ADD_DATE=\"{}\" TAGS=\"{},{}\">{} {} {}</A>\n",
                               address % 997, address, address, 1600000000 + link, word(link), word(link / 7),
                               word(link), word(link + 1), word(link + 2));
          }
          out += "            </DL><p>\n";
        }
        out += "        </DL><p>\n";
      }
      out += "    </DL><p>\n";
    }
    out += "</DL><p>\n";
    return out;
  }();
  return text;
}

const values::UtcTime kNow = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);

db::Connection empty_library(const std::filesystem::path& folder, const std::string& name) {
  std::filesystem::remove(folder / name);
  return bench::generate_library(folder / name,
                                 bench::LibraryShape{.bookmarks = 0, .tags = 0, .collections = 0, .trashed = 0});
}

const std::filesystem::path& folder() {
  static const std::filesystem::path path = bench::make_bench_folder("bench-import");
  return path;
}

// The same rows into a plain table with a trigram index, in one transaction.
double bare_floor_ms(const transfer::BookmarkFile& file) {
  const auto path = folder() / "floor.db";
  std::filesystem::remove(path);
  db::Connection plain = MUST(db::Connection::open(path, db::OpenMode::ReadWriteCreate));
  MUST(plain.execute_batch("CREATE TABLE links (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE, title TEXT, "
                           "created_at TEXT); CREATE VIRTUAL TABLE links_search USING fts5(title, url, "
                           "tokenize = 'trigram');"));
  const auto start = std::chrono::steady_clock::now();
  auto transaction = MUST(db::Transaction::begin(plain, db::TransactionBehavior::Immediate));
  for (const auto& link : file.links) {
    MUST(db::execute(plain, "INSERT INTO links (url, title, created_at) VALUES (?1, ?2, ?3)", link.url, link.title,
                     link.created_at.value_or("")));
    MUST(db::execute(plain, "INSERT INTO links_search (rowid, title, url) VALUES (?1, ?2, ?3)",
                     plain.last_insert_rowid(), link.title, link.url));
  }
  MUST(transaction.commit());
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Whether the one-pass reader took the generated file and read it as the tree walk does.
bool read_as_the_tree_does(const std::string& text) {
  const auto quick = transfer::parse_bookmark_file_quickly(text, kNow);
  const auto tree = transfer::parse_bookmark_file_by_tree(text, kNow);
  return quick && quick->links == tree.links && quick->skipped == tree.skipped;
}

void BM_ImportBookmarkFile(benchmark::State& state) {
  const std::string& text = bookmark_file();
  double peak = 0, import_ms = 0, floor_ms = 0;
  std::size_t added = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection library = empty_library(folder(), "import.db");
    // As the program's library connection has it: the log is copied into the file after the
    // commit, on a thread of its own.
    std::optional<db::WalCheckpointer> checkpoints(std::in_place, library);
    bench::restart_peak_memory();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto file = transfer::parse_bookmark_file(text, kNow);
    const auto report = MUST(transfer::import_links(library, file, false, kNow, [](std::uint32_t, std::uint32_t) {}));
    import_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    checkpoints.reset();
    peak = std::max(peak, static_cast<double>(bench::peak_memory_bytes()) / (1024.0 * 1024.0));
    added = report.added;
    floor_ms += bare_floor_ms(file);
    state.ResumeTiming();
  }
  // After the timed rounds, so that the tree's memory is not in their peak.
  if (!read_as_the_tree_does(text))
    state.SkipWithError("the one-pass reader did not read the file as the tree walk does");
  if (added != kLinks - kLinks / 33 + 3)
    state.counters["added"] = static_cast<double>(added);
  state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["peak_MiB"] = peak;
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
  state.counters["ratio"] = import_ms / floor_ms;
}

// The same file imported into a library of 100,000 bookmarks, where the import is too small a
// share of the rows to build the indexes again: every index takes the new rows one by one. Beside
// the same floor as above (the rows into an empty plain table); growth_MiB is the peak over what
// was resident before the import.
void BM_ImportIntoLargeLibrary(benchmark::State& state) {
  static bench::TemplateLibrary library("bench-import-large", bench::LibraryShape{});
  const std::string& text = bookmark_file();
  double peak = 0, import_ms = 0, floor_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    db::Connection copy = library.copy("import.db");
    std::optional<db::WalCheckpointer> checkpoints(std::in_place, copy);
    bench::restart_peak_memory();
    const std::uint64_t before = bench::resident_memory_bytes();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const auto file = transfer::parse_bookmark_file(text, kNow);
    MUST(transfer::import_links(copy, file, false, kNow, [](std::uint32_t, std::uint32_t) {}));
    import_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    checkpoints.reset();
    const std::uint64_t top = bench::peak_memory_bytes();
    peak = std::max(peak, static_cast<double>(top - std::min(top, before)) / (1024.0 * 1024.0));
    floor_ms += bare_floor_ms(file);
    state.ResumeTiming();
  }
  state.counters["growth_MiB"] = peak;
  state.counters["floor_ms"] = floor_ms / static_cast<double>(state.iterations());
  state.counters["ratio"] = import_ms / floor_ms;
}

// How the page's import reaches the program.
enum class ImportWay { by_text, by_handle, dropped };

// The page's message that hands a dropped file's text to the preview: the text as a JSON string
// literal inside it, as the bridge delivers it. Made straight from the file, so that making it
// holds no more than the file and the message, as reading the message then does.
std::string dropped_file_message(const std::filesystem::path& file) {
  const std::string text = MUST(files::read(file));
  std::string message = R"({"kind":"invoke","command":"preview_html_bookmarks","args":{"htmlContent":")";
  message.reserve(message.size() + text.size() + text.size() / 8 + 8);
  for (const char c : text) {
    if (c == '"' || c == '\\')
      (message += '\\') += c;
    else if (static_cast<unsigned char>(c) < 0x20)
      message += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    else
      message += c;
  }
  message += "\"}}";
  return message;
}

// The peak resident memory of one import's steps over what was resident before it, in bytes: the
// read (by text, the read that answers the file's text; by handle, the preview that reads the
// file; dropped, the message with the text read and previewed) and the import.
struct ImportGrowth {
  std::uint64_t before = 0;
  std::uint64_t read = 0;
  std::uint64_t import = 0;
};

// One import of the bookmark file in a fresh library, the way `way` has it.
ImportGrowth import_growth(ImportWay way, const std::filesystem::path& file) {
  const SystemClock clock;
  io::Runtime runtime{clock, program::runtime_sizes()};
  commands::RecordingSink events;
  commands::States states;
  commands::App app{events, states, runtime};
  const commands::Dispatcher dispatcher{commands::command_table(), app};
  auto picked = std::make_shared<commands::PickedImportFile>();
  states.manage(picked);
  states.manage(library_db::db_state_new(empty_library(file.parent_path(), "way.db"),
                                         std::make_shared<offline::LibraryEffects>(), runtime.make_serial()));
  const commands::Json cap{{"cap", 67'108'864}};
  const auto answered = [](commands::CallAnswer answer) {
    if (!answer.resolved)
      throw std::runtime_error(answer.value.dump());
    // What the bridge hands back to the page.
    return answer.value.dump();
  };
  ImportGrowth growth;
  bench::restart_peak_memory();
  growth.before = bench::resident_memory_bytes();
  const auto grown = [&] {
    const std::uint64_t peak = bench::peak_memory_bytes();
    return peak - std::min(peak, growth.before);
  };
  MUST(commands::remember_picked_import(*picked, file));
  switch (way) {
  case ImportWay::by_text: {
    std::string reply = answered(commands::call_command(dispatcher, "read_picked_import", cap));
    growth.read = grown();
    // The page sends the text back inside its message: the reply's string literal, as it came.
    const std::size_t literal = reply.find(R"("text":)") + 7;
    std::string message =
        R"({"kind":"invoke","command":"import_html_bookmarks","args":{"toInbox":false,"htmlContent":)" +
        reply.substr(literal, reply.size() - literal - 1) + "}}";
    reply = std::string();
    commands::Json request = MUST(records::parse_json(message));
    message = std::string();
    (void)answered(commands::call_command(dispatcher, "import_html_bookmarks", std::move(request["args"])));
    break;
  }
  case ImportWay::by_handle:
    (void)answered(commands::call_command(dispatcher, "preview_picked_bookmarks", cap));
    growth.read = grown();
    (void)answered(
        commands::call_command(dispatcher, "import_previewed_bookmarks", commands::Json{{"toInbox", false}}));
    break;
  case ImportWay::dropped: {
    MUST(commands::forget_picked_import(picked));
    std::string message = dropped_file_message(file);
    commands::Json request = MUST(records::parse_json(message));
    message = std::string();
    (void)answered(commands::call_command(dispatcher, "preview_html_bookmarks", std::move(request["args"])));
    growth.read = grown();
    (void)answered(
        commands::call_command(dispatcher, "import_previewed_bookmarks", commands::Json{{"toInbox", false}}));
    break;
  }
  }
  growth.import = grown();
  return growth;
}

// The command line that runs one import in a process of its own: the way's number, the file and
// the pipe to write the ImportGrowth into.
constexpr std::string_view kImportWayArg = "--import-way";

// Each way in a fresh process of its own (this program started again), so that no way finds
// memory that an earlier one, or making the file, left behind. peak_MiB is the process's peak
// during the import, before_MiB what it held before (the runtime with an empty library open: the
// floor), growth_MiB the difference, read_MiB the growth up to the end of the read.
void BM_ImportAsThePageAsks(benchmark::State& state) {
  const auto file = folder() / "bookmarks.html";
  MUST(files::replace(file, bookmark_file()));
  const auto way = static_cast<ImportWay>(state.range(0));
  const std::string self = std::filesystem::canonical("/proc/self/exe");
  ImportGrowth most;
  for (auto _ : state) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0)
      return state.SkipWithError("no pipe");
    const pid_t child = fork();
    if (child == 0) {
      close(pipe_ends[0]);
      const std::string way_text = std::to_string(static_cast<int>(way));
      const std::string pipe_text = std::to_string(pipe_ends[1]);
      execl(self.c_str(), self.c_str(), kImportWayArg.data(), way_text.c_str(), file.c_str(), pipe_text.c_str(),
            nullptr);
      _exit(127);
    }
    close(pipe_ends[1]);
    ImportGrowth grown;
    const bool got = read(pipe_ends[0], &grown, sizeof grown) == sizeof grown;
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got)
      return state.SkipWithError("the import's process ended without an answer");
    most = {std::max(most.before, grown.before), std::max(most.read, grown.read), std::max(most.import, grown.import)};
  }
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  state.counters["file_MiB"] = mib(bookmark_file().size());
  state.counters["before_MiB"] = mib(most.before);
  state.counters["read_MiB"] = mib(most.read);
  state.counters["growth_MiB"] = mib(most.import);
  state.counters["peak_MiB"] = mib(most.before + most.import);
}

// The imported library, made once for the export benchmarks.
db::Connection& imported_library() {
  static db::Connection library = [] {
    db::Connection made = empty_library(folder(), "export.db");
    MUST(transfer::import_links(made, transfer::parse_bookmark_file(bookmark_file(), kNow), false, kNow, {}));
    return made;
  }();
  return library;
}

// Each export as the command makes it: into a temporary file beside the target, which is then
// flushed to the device and renamed over it. sync_ms is the flush and the rename.
template <class Export> void run_export(benchmark::State& state, Export export_file) {
  db::Connection& library = imported_library();
  const auto target = folder() / "export.out";
  double sync_ms = 0;
  for (auto _ : state) {
    auto file = MUST(transfer::PendingFile::create(target));
    const std::uint32_t count = export_file(library, file);
    const auto start = std::chrono::steady_clock::now();
    MUST(file.finish());
    sync_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (count < kLinks - kLinks / 30)
      state.SkipWithError("the export missed bookmarks");
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(target)) / (1024.0 * 1024.0);
  state.counters["sync_ms"] = sync_ms / static_cast<double>(state.iterations());
}

// The formats made in memory, then written in one piece.
template <class Export> std::uint32_t written_whole(transfer::PendingFile& file, Export export_text) {
  const transfer::ExportText text = MUST(export_text());
  MUST(file.write(text.text));
  return text.count;
}

void BM_ExportJson(benchmark::State& state) {
  run_export(state, [](db::Connection& c, transfer::PendingFile& file) {
    return MUST(
        transfer::write_json_export(c, std::nullopt, kNow, [&](std::string_view part) { return file.write(part); }));
  });
}
void BM_ExportHtml(benchmark::State& state) {
  run_export(state, [](db::Connection& c, transfer::PendingFile& file) {
    return written_whole(file, [&] { return transfer::export_html(c, std::nullopt); });
  });
}
void BM_ExportCsv(benchmark::State& state) {
  const records::CsvColumns columns{"Title", "URL",       "Domain", "Collection", "Tags",
                                    "Notes", "Favourite", "Inbox",  "Saved"};
  run_export(state, [&](db::Connection& c, transfer::PendingFile& file) {
    return written_whole(file, [&] { return transfer::export_csv(c, std::nullopt, columns, ","); });
  });
}

// The floors' escaping: the few characters each format must escape, and nothing more; the runs
// between them appended whole.
void floor_escaped(std::string& out, std::string_view text, std::string_view format) {
  const std::string_view special = format == "html"  ? std::string_view("&<>\"")
                                   : format == "csv" ? std::string_view("\"")
                                                     : std::string_view("\"\\\x01\x02\x03\x04\x05\x06\x07\x08\t\n"
                                                                        "\x0b\x0c\r\x0e\x0f\x10\x11\x12\x13\x14"
                                                                        "\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t next = std::min(text.find_first_of(special, at), text.size());
    out.append(text.substr(at, next - at));
    if (next == text.size())
      break;
    const char c = text[next];
    if (format == "html")
      out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;";
    else if (format == "csv")
      out += "\"\"";
    else
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    at = next + 1;
  }
}

// The floor of an export: `sql` read row by row, each row's columns written by `write_row`
// between `head` and `tail`, then the text written beside the target, flushed and renamed.
template <class WriteRow> void run_export_floor(benchmark::State& state, std::string_view sql, std::string_view head,
                                                std::string_view tail, WriteRow write_row) {
  db::Connection& library = imported_library();
  const std::string target = (folder() / "export-floor.out").string();
  const std::string temporary = target + ".part";
  std::size_t rows = 0;
  for (auto _ : state) {
    std::string text(head);
    db::Statement statement = MUST(library.prepare(sql));
    rows = 0;
    while (MUST(statement.step())) {
      const db::Row row = statement.row();
      write_row(text, [&](int column) { return MUST(row.text_bytes(column)).value_or(""); });
      ++rows;
    }
    text += tail;
    const int file = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0 || write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(file) != 0 ||
        close(file) != 0 || std::rename(temporary.c_str(), target.c_str()) != 0)
      return state.SkipWithError("the floor's file was not written");
  }
  if (rows < kLinks - kLinks / 30)
    state.SkipWithError("the floor missed bookmarks");
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(target)) / (1024.0 * 1024.0);
}

// Each row's tags, comma-separated, and its collection.
constexpr std::string_view kFloorFrom =
    " FROM bookmarks b LEFT JOIN collections c ON c.id = b.collection_id WHERE b.deleted_at IS NULL"
    " ORDER BY b.created_at DESC, b.id DESC";
constexpr std::string_view kFloorTags = "(SELECT group_concat(t.name, ',') FROM bookmark_tags bt JOIN tags t ON"
                                        " t.id = bt.tag_id WHERE bt.bookmark_id = b.id)";

void BM_ExportJson_Floor(benchmark::State& state) {
  static const std::vector<std::string> names = {"id",          "uid",         "url",        "title",
                                                 "description", "notes",       "domain",     "image_url",
                                                 "favicon_url", "is_favorite", "collection", "source",
                                                 "created_at",  "updated_at",  "triaged_at", "deleted_at",
                                                 "source_name", "reading_at",  "read_at",    "reading_progress",
                                                 "site_name",   "tags"};
  const std::string sql = fmt::format(
      "SELECT b.id, b.uid, b.url, b.title, b.description, b.notes, b.domain, b.image_url, b.favicon_url,"
      " b.is_favorite, c.uid, b.source, b.created_at, b.updated_at, b.triaged_at, b.deleted_at, b.source_name,"
      " b.reading_at, b.read_at, b.reading_progress, b.site_name, {}{}",
      kFloorTags, kFloorFrom);
  std::size_t written = 0;
  run_export_floor(state, sql, "{\"version\":1,\"bookmarks\":[", "]}\n", [&](std::string& out, const auto& column) {
    out += written++ == 0 ? "{" : ",{";
    for (std::size_t i = 0; i < names.size(); ++i) {
      out += i == 0 ? "\"" : ",\"";
      out += names[i];
      out += "\":\"";
      floor_escaped(out, column(static_cast<int>(i)), "json");
      out += '"';
    }
    out += '}';
  });
}

void BM_ExportHtml_Floor(benchmark::State& state) {
  const std::string sql =
      fmt::format("SELECT b.url, strftime('%s', b.created_at), strftime('%s', b.updated_at), {}, b.title, b.notes{}",
                  kFloorTags, kFloorFrom);
  run_export_floor(state, sql, "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n<TITLE>Bookmarks</TITLE>\n<DL><p>\n", "</DL><p>\n",
                   [](std::string& out, const auto& column) {
                     out += "    <DT><A HREF=\"";
                     floor_escaped(out, column(0), "html");
                     out += fmt::format("\" ADD_DATE=\"{}\" LAST_MODIFIED=\"{}\" TAGS=\"", column(1), column(2));
                     floor_escaped(out, column(3), "html");
                     out += "\">";
                     floor_escaped(out, column(4), "html");
                     out += "</A>\n";
                     if (!column(5).empty()) {
                       out += "    <DD>";
                       floor_escaped(out, column(5), "html");
                       out += '\n';
                     }
                   });
}

void BM_ExportCsv_Floor(benchmark::State& state) {
  const std::string sql = fmt::format("SELECT b.title, b.url, b.domain, c.name, {}, b.notes, b.is_favorite,"
                                      " b.triaged_at IS NULL, strftime('%Y-%m-%d %H:%M', b.created_at, 'localtime'){}",
                                      kFloorTags, kFloorFrom);
  run_export_floor(state, sql, "Title,URL,Domain,Collection,Tags,Notes,Favourite,Inbox,Saved\n", "",
                   [](std::string& out, const auto& column) {
                     for (int i = 0; i < 9; ++i) {
                       out += i == 0 ? "\"" : ",\"";
                       floor_escaped(out, column(i), "csv");
                       out += '"';
                     }
                     out += '\n';
                   });
}

void one_shot(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3); }

BENCHMARK(BM_ImportBookmarkFile)->Apply(one_shot);
BENCHMARK(BM_ImportIntoLargeLibrary)->Apply(one_shot);
BENCHMARK(BM_ImportAsThePageAsks)
    ->Arg(static_cast<int>(ImportWay::by_text))
    ->Arg(static_cast<int>(ImportWay::by_handle))
    ->Arg(static_cast<int>(ImportWay::dropped))
    ->ArgNames({"way"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);
BENCHMARK(BM_ExportJson)->Apply(one_shot);
BENCHMARK(BM_ExportJson_Floor)->Apply(one_shot);
BENCHMARK(BM_ExportHtml)->Apply(one_shot);
BENCHMARK(BM_ExportHtml_Floor)->Apply(one_shot);
BENCHMARK(BM_ExportCsv)->Apply(one_shot);
BENCHMARK(BM_ExportCsv_Floor)->Apply(one_shot);

} // namespace

int main(int argc, char** argv) {
  if (argc == 5 && argv[1] == kImportWayArg) {
    const ImportGrowth grown = import_growth(static_cast<ImportWay>(std::atoi(argv[2])), argv[3]);
    const int answer = std::atoi(argv[4]);
    return write(answer, &grown, sizeof grown) == sizeof grown ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder());
  return 0;
}
