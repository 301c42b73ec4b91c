// Library files for tests: a fresh file at the current schema on a real connection, and the
// check that a file holds exactly the current schema (every table with its columns, keys and
// CHECK texts, the indexes with their conditions, the view and the triggers). Test thread only.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessalytack::testing {

// Opens (creating) `path` as the program opens its library, and runs every schema step, leaving
// user_version at the current version.
db::Connection open_fresh_library(const std::filesystem::path& path);

// A bookmark row with only an address (live, or in the trash) for tests about links; its id.
std::int64_t insert_link_row(db::Connection& connection, const std::string& url, bool trashed = false);

// Adds a test failure for every way the file's schema differs from the current one.
void expect_current_library_schema(db::Connection& connection);

// How far the full-text indexes are out of step with the library: bookmarks the text index lacks
// or holds after they went, tag names that differ from the tags, in either direction, and one
// more when the text index holds any text other than the one its bookmark has now.
std::int64_t stale_search_rows(db::Connection& connection);

// Adds a test failure when FTS5's own integrity-check finds either index out of step with the
// text it is made from.
void expect_search_indexes_sound(db::Connection& connection);

} // namespace tessalytack::testing
