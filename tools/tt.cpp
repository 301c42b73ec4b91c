// tt LIBRARY.db COMMAND ['JSON-ARGS']: runs one library operation on a library file, for trying
// things by hand. A missing or empty file is made a new library first. Prints the answer as one
// JSON line, then one line per event sent; a failed command prints its error record and exits 1.
#include "tt_commands.hpp"

#include "base/try.hpp"
#include "db/library_functions.hpp"
#include "db/rows.hpp"
#include "migrations/library_migrations.hpp"
#include "migrations/migrate.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace tessalytack;

int usage() {
  std::string names;
  for (const auto& command : tools::tool_commands())
    names += fmt::format("  {}\n", command.name);
  fmt::print(stderr, "usage: tt LIBRARY.db COMMAND ['JSON-ARGS']\ncommands:\n{}", names);
  return 2;
}

// The file opened as the program opens its library; a file without any schema (new or empty)
// is brought to the current version, any other version is refused rather than migrated without
// the program's backup copy.
std::expected<db::Connection, std::string> open_library(const std::filesystem::path& path) {
  auto opened = db::Connection::open(path, db::OpenMode::ReadWriteCreate);
  if (!opened)
    return std::unexpected(opened.error().message);
  db::Connection connection = std::move(*opened);
  const auto prepared = [&]() -> std::expected<std::int64_t, db::DbError> {
    TRY(connection.execute_batch("PRAGMA foreign_keys = ON;"));
    TRY(db::register_library_functions(connection));
    return db::pragma_value<std::int64_t>(connection, "user_version");
  }();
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
  const tools::ToolCommand* command = tools::find_tool_command(argv[2]);
  if (command == nullptr) {
    fmt::print(stderr, "tt: unknown command {}\n", argv[2]);
    return usage();
  }
  const auto args = tools::Json::parse(argc == 4 ? argv[3] : "{}", nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    fmt::print(stderr, "tt: the arguments must be one JSON object\n");
    return 2;
  }
  auto connection = open_library(argv[1]);
  if (!connection) {
    fmt::print(stderr, "tt: {}: {}\n", argv[1], connection.error());
    return 1;
  }
  tools::ToolContext context{*connection, {}};
  const auto answer = command->run(context, command->name, args);
  if (answer)
    fmt::print("{}\n", answer->dump());
  else
    fmt::print("{}\n", tools::Json{{"code", answer.error().code}, {"message", answer.error().message}}.dump());
  for (const auto& [name, payload] : context.events)
    fmt::print("{}\n", tools::Json{{"event", name}, {"payload", payload}}.dump());
  return answer ? 0 : 1;
}
