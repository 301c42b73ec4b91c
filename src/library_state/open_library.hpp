// Opening the library: the folder made, an existing file judged through a read-only connection,
// a file of an earlier build moved aside, then the read-write connection with its settings and
// SQL functions, brought to the current schema. Blocking; the library-open thread (or a
// restore's staging), which holds every connection it opens alone until it returns.
#pragma once

#include "db/connection.hpp"
#include "library_state/library_connection.hpp"
#include "library_state/open_failure.hpp"
#include "library_state/paths.hpp"
#include "migrations/runner.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace tessalytack::library_state {

struct OpenedLibrary {
  db::Connection connection;
  // Where a library of an earlier build was moved in this run.
  std::optional<std::filesystem::path> moved_aside;
};

// Repairs tag names inside the caller's transaction; answers how many tags changed.
using TagCleanup = std::function<std::expected<std::int64_t, db::DbError>(db::Connection&)>;

// What the open runs beyond the file's own state. The program uses default_open_steps().
struct OpenSteps {
  std::span<const migrations::Migration> migrations;
  int target = 0;
  // Empty: nothing to clean. The program's steps repair the names (library::clean_tag_names).
  TagCleanup clean_tag_names;
  // The clock that dates a moved-aside file.
  std::function<std::chrono::system_clock::time_point()> now;
};

[[nodiscard]] OpenSteps default_open_steps();

[[nodiscard]] std::expected<OpenedLibrary, OpenFailure> open_library(const LibraryPaths& paths);
[[nodiscard]] std::expected<OpenedLibrary, OpenFailure> open_library(const LibraryPaths& paths, const OpenSteps& steps);

// Runs the cleanup in a deferred transaction of its own and commits; on any failure nothing of
// it stays and no transaction is left open.
[[nodiscard]] std::expected<void, db::DbError> clean_tag_names_now(db::Connection& connection,
                                                                   const TagCleanup& clean_tag_names);

// "tessalytack.old-<UTC %Y%m%d-%H%M%S>.db" in the library's folder.
[[nodiscard]] std::filesystem::path moved_aside_path(const std::filesystem::path& library_file,
                                                     std::chrono::system_clock::time_point now);

} // namespace tessalytack::library_state
