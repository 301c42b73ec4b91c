// The library schema, step by step: the SQL text each schema step runs and the schema work
// around it, from an empty file (step 0) to the current version. A file that has run every
// step has exactly the current schema, whether it ran them all at once or over many versions.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <functional>
#include <string_view>

namespace tessalytack::library_db {

inline constexpr int kLibrarySchemaVersion = 19;

// The text migration 1 writes and later steps look for to rewrite their CHECK clauses.
inline constexpr std::string_view kSourceCheckV1 =
    "source TEXT CHECK (source IN ('app','chrome','edge','firefox','extension','bookmarklet','import'))";
inline constexpr std::string_view kTombstoneKindCheckV1 =
    "kind TEXT NOT NULL CHECK (kind IN ('bookmark','collection','tag'))";

// The SQL text of schema step `step` (1 to kLibrarySchemaVersion); empty for steps that are
// only schema work.
std::string_view library_step_sql(int step);

// Work on the data that some steps need and that is not schema: each runs inside the step,
// at the point named, and may be left empty (a new, empty file has nothing to fill).
struct SchemaStepData {
  using Hook = std::function<std::expected<void, db::DbError>(db::Connection&)>;
  Hook seed_new_library;   // after step 1's tables: the first settings and the application id
  Hook fill_url_keys;      // after step 5 added url_key
  Hook fill_position_keys; // in step 10, after the sync tables and before the capture triggers
};

// The schema work and data hooks of one step, after its SQL text: what a migration entry's hook
// runs for that step.
[[nodiscard]] std::expected<void, db::DbError> run_schema_step_work(db::Connection& connection, int step,
                                                                    const SchemaStepData& data);

// Runs the steps after `from` up to `to` in order: each step's SQL text, then its schema work
// (CHECK rewrites, the sync texts, the guarded upkeep triggers) and data hooks. Runs inside the
// caller's transaction and leaves user_version to the caller.
[[nodiscard]] std::expected<void, db::DbError> run_schema_steps(db::Connection& connection, int from, int to,
                                                                const SchemaStepData& data);

// Changes one CHECK clause of a table without rebuilding it, by rewriting its stored CREATE
// text: `old_fragment` must occur exactly once, else the error is `message` and nothing changes.
[[nodiscard]] std::expected<void, db::DbError> rewrite_table_check(db::Connection& connection, std::string_view table,
                                                                   std::string_view old_fragment,
                                                                   std::string_view new_fragment,
                                                                   std::string_view message);

} // namespace tessalytack::library_db
