// The library's schema migrations: nineteen steps from an empty file to the current schema,
// each running the schema step of that version with the migration's own data work.
// Used by the thread that holds the library's read-write connection.
#pragma once

#include "migrations/runner.hpp"

#include <span>

namespace tessalytack::migrations {

inline constexpr int kLibraryVersion = 19;

// Entry N brings a file from version N − 1 to N.
[[nodiscard]] std::span<const Migration> library_migrations();

} // namespace tessalytack::migrations
