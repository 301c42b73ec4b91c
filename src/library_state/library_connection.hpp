// The one way a connection to a library file is opened, by the program, the tt tool, the tests
// and the benchmarks alike, so that every connection that writes the file runs with the
// program's settings and SQL functions. Blocking; the connection belongs to the caller's thread
// until it hands it on.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tessalytack::library_state {

inline constexpr int kBusyTimeoutMs = 5000;

// The settings of a library connection that writes. The cache holds the hot part of a large
// library (its indexes and the rows of recent pages) so that paging and searching do not go back
// to the file for every row.
inline constexpr std::string_view kLibraryConnectionSettings = "PRAGMA journal_mode = WAL;"
                                                               "PRAGMA foreign_keys = ON;"
                                                               "PRAGMA synchronous = FULL;"
                                                               "PRAGMA cache_size = -65536;";

// The path given to SQLite for a library file: made absolute, because this SQLite reads a name
// that begins "file:" as a URI (where "?mode=memory" would put the library in memory), and an
// absolute path never begins so. Left as it is when the working folder is unknown.
[[nodiscard]] std::filesystem::path sqlite_file_path(const std::filesystem::path& path);

// Opens the library file at `path` with the 5-second busy timeout. ReadOnly gives the inspection
// connection, which registers nothing and reads nothing yet (a file that is not a database fails
// at its first read). ReadWrite and ReadWriteCreate give a working connection: the library's SQL
// functions are registered before its first statement (the library's triggers call them), then
// the settings above are run. The schema is left as it is.
[[nodiscard]] std::expected<db::Connection, db::DbError> open_library_connection(const std::filesystem::path& path,
                                                                                 db::OpenMode mode);

} // namespace tessalytack::library_state
