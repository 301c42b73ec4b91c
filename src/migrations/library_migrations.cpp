#include "migrations/library_migrations.hpp"

#include "base/try.hpp"
#include "library_db/schema.hpp"
#include "migrations/library_hooks.hpp"

#include <array>

namespace tessalytack::migrations {

namespace {

static_assert(kLibraryVersion == library_db::kLibrarySchemaVersion);

const library_db::SchemaStepData& step_data() {
  static const library_db::SchemaStepData data{
      .seed_new_library = seed_new_library,
      .fill_url_keys = fill_url_keys_at_migration,
      .fill_position_keys = fill_position_keys_at_migration,
  };
  return data;
}

// The schema step owns each version's SQL and its CHECK rewrites and sync texts; the step data
// carries what only a migration of existing rows needs.
template <int Version> Migration step() {
  return Migration{{}, [](db::Connection& connection) -> std::expected<void, db::DbError> {
                     TRY(library_db::run_schema_steps(connection, Version - 1, Version, step_data()));
                     // A CHECK rewrite edits the stored CREATE text directly, and the connection
                     // that made it can keep parts of its old parse (a cascading delete then
                     // finds "no such table"). Reloading the schema after each step keeps the
                     // migrating connection usable whatever step comes last.
                     return connection.execute_batch("PRAGMA writable_schema = RESET");
                   }};
}

template <int... Versions>
std::array<Migration, sizeof...(Versions)> all_steps(std::integer_sequence<int, Versions...>) {
  return {step<Versions + 1>()...};
}

} // namespace

std::span<const Migration> library_migrations() {
  static const auto migrations = all_steps(std::make_integer_sequence<int, kLibraryVersion>{});
  return migrations;
}

} // namespace tessalytack::migrations
