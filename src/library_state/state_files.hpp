// The small JSON state files beside the library: reading one that may be missing, replacing one
// so that no reader ever sees it half written, removing one that may be gone, and the name
// under which an unreadable one is set aside. Bytes and paths only. Any thread; the owner of a
// file serialises its writes.
#pragma once

#include "base/io_error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library_state {

// The whole file; none when it does not exist. Any other failure (a folder in its place, no
// permission) is returned.
[[nodiscard]] std::expected<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path);

// Replaces the file with exactly `bytes`, through "<name>.json.tmp" beside it, flushed to the
// disk before the rename; the file ends up readable and writable by its owner only. A temporary
// file left by a failed write is removed by the next one.
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                                 std::span<const std::byte> bytes);
[[nodiscard]] std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                                 std::string_view text);

// A file that does not exist counts as removed.
[[nodiscard]] std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path);

// "<name>.json.tmp" and "<name>.json.damaged": the last extension replaced.
[[nodiscard]] std::filesystem::path temporary_path(const std::filesystem::path& path);
[[nodiscard]] std::filesystem::path set_aside_path(const std::filesystem::path& path);

// Renames an unreadable state file to its set-aside name, over an older one; a failure is
// ignored, since the owner goes on as if the file were missing either way.
void set_aside_state_file(const std::filesystem::path& path);

// The set-aside files present for a list of state files, one per call, in the list's order.
class SetAsideFiles {
public:
  explicit SetAsideFiles(std::vector<std::filesystem::path> state_files) : state_files_(std::move(state_files)) {}

  // The next set-aside path at which a file stands (or cannot be read for another reason than
  // its absence); none once the list is exhausted.
  [[nodiscard]] std::optional<std::filesystem::path> next();

private:
  std::vector<std::filesystem::path> state_files_;
  std::size_t position_ = 0;
};

[[nodiscard]] inline SetAsideFiles find_set_aside_files(std::vector<std::filesystem::path> state_files) {
  return SetAsideFiles(std::move(state_files));
}

} // namespace tessalytack::library_state
