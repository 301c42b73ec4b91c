// Putting a library copy in place of the library so that nothing is lost on the way: the chosen
// file inspected, a staged copy made of it (migrated, without sync state or private picture
// addresses), the current library kept as a before-restore copy, and only then the staged copy
// written into the open connection or swapped in on disk. Blocking; the caller holds the open
// library's `conn` (then journal) lock for the online restore, and no connection is open on the
// library for the swap.
#pragma once

#include "base/io_error.hpp"
#include "db/connection.hpp"
#include "library_state/library_status.hpp"
#include "library_state/open_library.hpp"
#include "library_state/paths.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace tessalytack::library_state {

struct RestoreRestored {
  // The before-restore copy that holds the replaced library.
  std::filesystem::path previous;
  // Live bookmarks of the chosen file, as the inspection counted them.
  std::uint32_t bookmarks = 0;
};
struct RestoreRejected {
  LibraryProblem problem;
};
// The current library could not be kept; nothing changed.
struct RestoreBackupFailed {
  std::string detail;
};
// The restore stopped with the library as it was.
struct RestoreFailed {
  std::string detail;
};

using RestoreOutcome = std::variant<RestoreRestored, RestoreRejected, RestoreBackupFailed, RestoreFailed>;

inline constexpr std::string_view kStagingFolder = "restoring";

// Renames `from` to `to` as rename(2) does: 0 on success, else -1 with errno set. Tests put a
// failing one in to see every step undone.
using Rename = std::function<int(const char* from, const char* to)>;

// Makes "restoring/tessalytack.db" in the backups folder from `source`: emptied folder first, a
// compacted copy (with `page_size` when given, so that it can be copied page by page into a
// library of that page size), brought to the current schema, sync state cleared, capture off and
// non-public picture addresses dropped. Answers the staged file or the failure's text.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
prepare_restored_copy(const std::filesystem::path& source, const std::filesystem::path& backups_folder,
                      std::optional<std::int64_t> page_size, const OpenSteps& steps);

// Moves a library file with its "-wal" (moving the file back when the log cannot follow) and
// deletes its "-shm". A missing file or log is no failure.
[[nodiscard]] std::expected<void, IoError>
swap_library_files(const std::filesystem::path& from, const std::filesystem::path& to, const Rename& rename = {});

// Writes `source` into the open library through `connection`, which stays the same connection.
// Query-only is off afterwards when it restored, as before otherwise.
[[nodiscard]] RestoreOutcome restore_into_open_library(db::Connection& connection, const LibraryPaths& paths,
                                                       const std::filesystem::path& source,
                                                       const OpenSteps& steps = default_open_steps());

// Exchanges the library files on disk for a library that failed to open; the next open reads
// the restored file. A failed final move puts the old library back.
[[nodiscard]] RestoreOutcome restore_by_file_swap(const LibraryPaths& paths, const std::filesystem::path& source,
                                                  const OpenSteps& steps = default_open_steps(),
                                                  const Rename& rename = {});

} // namespace tessalytack::library_state
