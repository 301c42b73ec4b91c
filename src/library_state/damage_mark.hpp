// The mark of a library found damaged, kept beside it in "library-damaged.json" so that the
// library stays read-only across restarts: the next open starts query-only and says so, until
// the lifecycle check passes again. Blocking file work; any thread.
#pragma once

#include "base/io_error.hpp"
#include "library_state/paths.hpp"

#include <expected>
#include <filesystem>
#include <string_view>

namespace tessalytack::library_state {

[[nodiscard]] std::filesystem::path damage_mark_path(const LibraryPaths& paths);

// A mark that cannot be read counts as present: it was written for a reason.
[[nodiscard]] bool damage_marked(const LibraryPaths& paths);

// Writes the mark with the check's findings.
[[nodiscard]] std::expected<void, IoError> mark_damaged(const LibraryPaths& paths, std::string_view findings);

[[nodiscard]] std::expected<void, IoError> clear_damage_mark(const LibraryPaths& paths);

} // namespace tessalytack::library_state
