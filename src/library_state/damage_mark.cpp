/*
 * Keeps the damaged state as one small JSON file in the library's folder. The file's presence is
 * what counts here; its content is not looked at when the state is asked.
 */
#include "library_state/damage_mark.hpp"

#include "library_state/state_files.hpp"

#include <nlohmann/json.hpp>

namespace tessalytack::library_state {

std::filesystem::path damage_mark_path(const LibraryPaths& paths) {
  return paths.library_file.parent_path() / "library-damaged.json";
}

bool damage_marked(const LibraryPaths& paths) {
  const auto read = read_file_if_exists(damage_mark_path(paths));
  // Two layers: a failed read gives true, and only a successful read that found no file gives
  // false.
  return !read || read->has_value();
}

std::expected<void, IoError> mark_damaged(const LibraryPaths& paths, std::string_view findings) {
  const nlohmann::ordered_json mark{{"findings", std::string(findings)}};
  // With the default strict handler, dump would throw on findings that are not valid UTF-8.
  return write_file_atomically(damage_mark_path(paths),
                               mark.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::expected<void, IoError> clear_damage_mark(const LibraryPaths& paths) {
  return remove_file_if_exists(damage_mark_path(paths));
}

} // namespace tessalytack::library_state
