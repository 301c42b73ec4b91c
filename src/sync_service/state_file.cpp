/*
 * Passes the file work to the library's state file functions and narrows a read to its text or one
 * of two reasons for having none.
 */
#include "sync_service/state_file.hpp"

#include "library_state/state_files.hpp"

namespace tessalytack::sync_service {

std::expected<void, IoError> write_state_file(const std::filesystem::path& path, std::string_view text) {
  return library_state::write_file_atomically(path, text);
}

std::expected<std::string, StateFileRead> read_state_file(const std::filesystem::path& path) {
  auto read = library_state::read_file_if_exists(path);
  // The error's details end here; the caller learns only that the read failed.
  if (!read)
    return std::unexpected(StateFileRead::unreadable);
  if (!read->has_value())
    return std::unexpected(StateFileRead::absent);
  return std::move(**read);
}

void set_aside_state_file_at(const std::filesystem::path& path) { library_state::set_aside_state_file(path); }

} // namespace tessalytack::sync_service
