// tt LIBRARY.db COMMAND ['JSON-ARGS' | @ARGS.json | -]: runs one command of the program's table on
// a library file, through the same dispatcher the page calls, for trying things by hand. The
// arguments are given inline, read from a file (@path) or from standard input (-), since a
// bookmark file's text does not fit on a command line. A missing or empty file is made a new
// library first. Prints the answer as one JSON line, then one line per event sent;
// a refused call prints its error record or dispatch text and exits 1.
#include "base/try.hpp"
#include "commands/app.hpp"
#include "commands/background_runs.hpp"
#include "commands/headless.hpp"
#include "db/rows.hpp"
#include "feeds/feed_refresh.hpp"
#include "feeds/feed_store.hpp"
#include "interface/app_context.hpp"
#include "io/runtime.hpp"
#include "library_db/db_state.hpp"
#include "library_db/library_functions.hpp"
#include "library_state/library.hpp"
#include "library_state/library_connection.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"
#include "offline/library_effects.hpp"
#include "outside_addresses.hpp"
#include "records/json_document.hpp"
#include "shared_lists/list_download.hpp"
#include "shell/feedback.hpp"
#include "shell/updates/updates.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using namespace tessalytack;

int usage() {
  std::string names;
  for (const auto& command : commands::command_table())
    names += fmt::format("  {}\n", command.name);
  fmt::print(stderr, "usage: tt LIBRARY.db COMMAND ['JSON-ARGS' | @ARGS.json | -]\ncommands:\n{}", names);
  return 2;
}

// The arguments' text as given: inline, from the file after "@", or from standard input for "-".
std::expected<std::string, std::string> argument_text(const char* given) {
  const std::string_view text = given;
  if (text == "-") {
    std::ostringstream read;
    read << std::cin.rdbuf();
    return std::move(read).str();
  }
  if (!text.starts_with('@'))
    return std::string(text);
  const std::filesystem::path file(text.substr(1));
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  std::string read{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  return read;
}

// The file opened as the program opens its library; a file without any schema (new or empty)
// is brought to the current version, any other version is refused rather than migrated without
// the program's backup copy.
std::expected<db::Connection, std::string> open_library(const std::filesystem::path& path) {
  auto opened = library_state::open_library_connection(path, db::OpenMode::ReadWriteCreate);
  if (!opened)
    return std::unexpected(opened.error().message);
  db::Connection connection = std::move(*opened);
  const auto prepared = db::pragma_value<std::int64_t>(connection, "user_version");
  if (!prepared)
    return std::unexpected(prepared.error().message);
  if (*prepared == 0) {
    auto migrated = migrations::migrate_library(connection, migrations::library_migrations(),
                                                migrations::kLibraryVersion, std::nullopt);
    if (!migrated)
      return std::unexpected(migrated.error().message);
  } else if (*prepared != migrations::kLibraryVersion) {
    return std::unexpected(fmt::format("the library is at version {}, not {}; open it with the program first",
                                       *prepared, migrations::kLibraryVersion));
  }
  return connection;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4)
    return usage();
  const std::filesystem::path file = argv[1];
  const SystemClock clock;
  io::Runtime runtime(clock);
  commands::RecordingSink events;
  commands::States states;
  const commands::App app(events, states, runtime);
  const commands::Dispatcher dispatcher(commands::command_table(), app);
  if (dispatcher.find(argv[2]) == nullptr) {
    fmt::print(stderr, "tt: unknown command {}\n", argv[2]);
    return usage();
  }
  const auto text = argument_text(argc == 4 ? argv[3] : "{}");
  if (!text) {
    fmt::print(stderr, "tt: {}\n", text.error());
    return 2;
  }
  auto args = records::parse_json(*text);
  if (!args || !args->is_object()) {
    fmt::print(stderr, "tt: the arguments must be one JSON object{}\n", args ? "" : ": " + args.error().message);
    return 2;
  }
  auto connection = open_library(file);
  if (!connection) {
    fmt::print(stderr, "tt: {}: {}\n", file.string(), connection.error());
    return 1;
  }
  // The library as the program has it once its open succeeded.
  auto library = library_state::Library::make(library_state::LibraryPaths::for_library_file(file));
  library->set_status(library_state::StatusReady{false, std::nullopt});
  states.manage(library);
  const auto database = library_db::db_state_new(std::move(*connection), std::make_shared<offline::LibraryEffects>(),
                                                 runtime.make_serial());
  states.manage(database);
  // The feed cache beside the file and the refresher, as the program has them once open.
  feeds::FeedCacheSlot feed_cache;
  feeds::start_feed_cache(feed_cache, database, file.parent_path(), clock.utc_now());
  if (auto cache = feed_cache.current())
    states.manage(cache);
  states.manage(std::make_shared<feeds::FeedRefresher>(runtime));
  // A link check or a preview refresh started runs to its end.
  const auto checker = std::make_shared<commands::Checker>(runtime);
  states.manage(checker);
  states.manage(std::make_shared<shared_lists::ListDownloads>());
  web::PreviewFetcher fetcher(runtime);
  const auto previews = std::make_shared<commands::Refresher>(
      runtime, web::Refresher::Options{
                   .limits = web::preview_refresh_limits,
                   .fetch = [&fetcher](std::string url,
                                       web::PreviewDone done) { fetcher.fetch(std::move(url), std::move(done)); },
                   .checker = checker});
  states.manage(previews);
  // The update state of this run's build and environment; a check asks its update host.
  states.manage(std::make_shared<shell::updates::Updates>(
      runtime.transfers(),
      shell::updates::updates_setup(outside_addresses(), interface::build_app_context().app.version, clock)));
  states.manage(std::make_shared<shell::FeedbackService>(shell::FeedbackService{
      .host = outside_addresses().feedback_host, .version = std::string(interface::build_app_context().app.version)}));

  const commands::CallAnswer answer = commands::call_command(dispatcher, argv[2], std::move(*args));
  previews->wait_until_idle();
  checker->wait_until_idle();
  fmt::print("{}\n", answer.value.dump(-1, ' ', false, commands::Json::error_handler_t::replace));
  for (const auto& [name, payload] : events.take())
    fmt::print("{}\n", commands::Json{{"event", name}, {"payload", payload}}.dump());
  previews->shut_down();
  checker->shut_down();
  runtime.stop();
  return answer.resolved ? 0 : 1;
}
