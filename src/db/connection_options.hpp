// Calls on an open connection that code above the wrapper needs beside statements: how long a
// statement waits for another connection's lock, which file the connection has open, and the
// release of its page cache.
// The holder of the connection.
#pragma once

#include "db/connection.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace tessalytack::db {

// A statement that finds the file locked retries for up to `wait` before it fails with busy.
[[nodiscard]] std::expected<void, DbError> set_busy_timeout(Connection& connection, std::chrono::milliseconds wait);

// The file of the main database; none for an in-memory or temporary one.
[[nodiscard]] std::optional<std::filesystem::path> main_file(Connection& connection);

// Frees the pages the connection's cache holds that no statement uses, beyond the
// `keep_kib` KiB most lately used (all of them with 0); the cache fills again from the file as
// statements read. The cache_size stays as it was.
void release_cache_memory(Connection& connection, std::int64_t keep_kib = 0);

} // namespace tessalytack::db
