/*
 * Reads, replaces, removes and sets aside state files, with absence treated as a normal result and
 * not an error. The temporary and set-aside names are computed from the state file's own path, so
 * writer and finder agree on them without shared state.
 */
#include "library_state/state_files.hpp"

#include "base/files.hpp"

#include <unistd.h>

#include <cerrno>

namespace tessalytack::library_state {

std::expected<std::optional<std::string>, IoError> read_file_if_exists(const std::filesystem::path& path) {
  return files::read_if_exists(path);
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path,
                                                   std::span<const std::byte> bytes) {
  // The temporary file is left after a failure: the next write clears it first.
  return files::replace(path, bytes,
                        {.mode = files::kOwnerOnly,
                         .folders = files::MissingFolders::create,
                         .temporary = temporary_path(path),
                         .after_failure = files::AfterFailure::keep_temporary});
}

std::expected<void, IoError> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  // The size is passed explicitly, so no terminating null is written and embedded nulls are kept.
  return write_file_atomically(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::expected<void, IoError> remove_file_if_exists(const std::filesystem::path& path) {
  // ENOENT means the file is already gone, which is the result the caller wants.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(IoError::at(path));
  return {};
}

std::filesystem::path temporary_path(const std::filesystem::path& path) {
  // Only the last extension is swapped, so "a.json" becomes "a.json.tmp", in the same folder, as a
  // rename over the original needs.
  return std::filesystem::path(path).replace_extension("json.tmp");
}

std::filesystem::path set_aside_path(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.damaged");
}

void set_aside_state_file(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload keeps a failed rename from throwing.
  std::filesystem::rename(path, set_aside_path(path), ignored);
}

std::optional<std::filesystem::path> SetAsideFiles::next() {
  while (position_ < state_files_.size()) {
    // The position advances before the check, so each listed file is tried once and the next call
    // resumes after it.
    std::filesystem::path candidate = set_aside_path(state_files_[position_++]);
    const auto read = read_file_if_exists(candidate);
    // A read error still yields the path, since something other than absence stopped the read.
    if (!read || read->has_value())
      return candidate;
  }
  return std::nullopt;
}

} // namespace tessalytack::library_state
