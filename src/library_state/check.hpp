// Checking library files through read-only connections: the quick check, the checked reader
// that copies are made from, and the inspection of a file that the person picked.
// Blocking; any thread, on connections of its own (never the `conn` lock's).
#pragma once

#include "db/connection.hpp"
#include "library_state/library_connection.hpp"
#include "library_state/library_status.hpp"
#include "library_state/paths.hpp"
#include "values/timestamp.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tessalytack::library_state {

// The application id of a library: "ZQTK" as a big-endian 32-bit integer.
inline constexpr std::int64_t kLibraryApplicationId = 0x5A51544B;

// Runs "PRAGMA quick_check(5)": none when the single answer is "ok", else the findings joined
// by "; ". A read that SQLite fails as corrupt is itself the finding.
[[nodiscard]] std::expected<std::optional<std::string>, db::DbError> quick_check_library(db::Connection& connection);

// What a library with our id but a negative `user_version` is reported as: no build writes one,
// so its header was damaged.
[[nodiscard]] std::string negative_version_detail(std::int64_t version);

enum class ReaderRefusalKind {
  Damaged, // the quick check found problems; text holds the findings
  Failed,  // opening or checking failed; text holds the failure's text
};

struct ReaderRefusal {
  ReaderRefusalKind kind;
  std::string text;
};

// A read-only connection on the library that passed the quick check, with the program's SQL
// functions registered where that works. It never writes.
[[nodiscard]] std::expected<db::Connection, ReaderRefusal> open_checked_reader(const LibraryPaths& paths);

// "the library is damaged, no copy was made: " and the findings.
[[nodiscard]] std::string damaged_copy_message(const std::string& findings);

// A copy of the checked library made by hand ("Back up now"), named after `now`, in the backups
// folder (older hand-made copies pruned). Answers the copy's path, or the failure's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string> back_up_library_checked(const LibraryPaths& paths,
                                                                                        values::UtcTime now);

// A compacted copy of the checked library at `destination`; the failure's text otherwise.
[[nodiscard]] std::expected<void, std::string> save_library_copy_checked(const LibraryPaths& paths,
                                                                         const std::filesystem::path& destination);

// Bookmarks not in the trash.
[[nodiscard]] std::expected<std::uint32_t, db::DbError> live_bookmark_count(db::Connection& connection);

// Judges a picked file: one of ours, not newer than this program, undamaged. Answers its count
// of bookmarks not in the trash.
[[nodiscard]] std::expected<std::uint32_t, LibraryProblem> inspect_library_file(const std::filesystem::path& path);

} // namespace tessalytack::library_state
