// The one reader and the one writer of the sync state files: strict JSON (a member given twice
// is refused, a record may come as the array of its values, only white space after it), written
// indented by two spaces with no line feed at the end, replaced through "<name>.json.tmp" flushed
// to the disk before the rename. Any thread; the owner of a file serialises its writes.
#pragma once

#include "base/io_error.hpp"
#include "records/json_document.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::sync_service {

template <class T> [[nodiscard]] std::string state_file_text(const T& record) {
  return records::to_json(record).dump(2, ' ', false, records::Json::error_handler_t::replace);
}

template <class T> [[nodiscard]] records::ReadResult<T> read_state_text(std::string_view text) {
  return records::read_json_text<T>(text, records::RepeatedKeys::refused);
}

[[nodiscard]] std::expected<void, IoError> write_state_file(const std::filesystem::path& path, std::string_view text);

// What a start-up read found.
enum class StateFileRead { absent, unreadable };

// The file's text, or why there is none. A file that cannot be read is left as it is.
[[nodiscard]] std::expected<std::string, StateFileRead> read_state_file(const std::filesystem::path& path);

// Renames the file to "<name>.json.damaged", over an older one; a failure is ignored.
void set_aside_state_file_at(const std::filesystem::path& path);

// The record of the file, or none when it is missing, cannot be read or does not read as one: a
// file that does not read is set aside as "<name>.json.damaged", so that an empty file after a
// power loss is kept for a look and not read as the defaults again and again.
template <class T> [[nodiscard]] std::optional<T> load_state_file(const std::filesystem::path& path) {
  auto text = read_state_file(path);
  if (!text)
    return std::nullopt;
  auto record = read_state_text<T>(*text);
  if (!record) {
    set_aside_state_file_at(path);
    return std::nullopt;
  }
  return std::move(*record);
}

} // namespace tessalytack::sync_service
