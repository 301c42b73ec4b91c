// The error record with which every command, capture request and assistant tool answers a
// failure: a stable code, an optional finer detail and a sentence for the person, with the
// conversions from the lower layers' failures. Plain values; any thread.
#pragma once

#include "base/guarded.hpp"
#include "base/io_error.hpp"
#include "records/read_error.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::error {

enum class ErrorCode : std::uint8_t {
  invalid_request,
  not_found,
  conflict,
  database_busy,
  disk_full,
  read_only,
  database_error,
  internal,
  network,
  not_implemented,
};

enum class ErrorDetail : std::uint8_t {
  empty_tag,
  empty_collection_name,
  collection_name_taken,
  collection_too_deep,
  collection_inside_itself,
  empty_title,
  bookmark_gone,
  not_in_trash,
  invalid_url,
  unsupported_url,
  nothing_exported,
  copy_gone,
  library_opening,
  empty_message,
  message_too_long,
  invalid_email,
  no_connection,
  service_failed,
  too_many_messages,
  proxy_failed,
  no_connection_or_proxy,
  no_connection_or_system_proxy,
  server_missing,
  wrong_code,
  signed_out,
  update_needed,
  fresh_sign_in,
  review_account,
  deletion_unknown,
  backup_folder_taken,
  backup_folder_in_library,
  bucket_wrong_keys,
  bucket_missing,
  bucket_offline,
  bucket_refused,
  bucket_plain_http,
  bucket_bad_endpoint,
  wrong_passphrase,
  archive_damaged,
  archive_other_key,
  // The library file (or its folder) cannot be written by this process: its mode, its owner or a
  // read-only file system. Code `read_only`; the message names the file.
  library_not_writable,
  // The library file was removed or replaced while the program ran; its writes are refused.
  // Code `read_only`; the message names the file.
  library_file_moved,
};

// The JSON words, which are the enumerators' names.
[[nodiscard]] std::string_view error_code_word(ErrorCode code);
[[nodiscard]] std::string_view error_detail_word(ErrorDetail detail);

struct CommandError {
  std::string message;
  ErrorCode code = ErrorCode::internal;
  std::optional<ErrorDetail> detail;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

[[nodiscard]] CommandError invalid_request_error(std::string_view message);
[[nodiscard]] CommandError command_error_new(ErrorCode code, std::optional<ErrorDetail> detail,
                                             std::string_view message);

// Failures of lower layers become `internal` with the lower failure's own text, unchanged.
// The poisoned lock is already let go when its refusal is handed over.
[[nodiscard]] CommandError error_from_poisoned_lock(PoisonedLock);
[[nodiscard]] CommandError error_from_json(const records::ReadError& error);
[[nodiscard]] CommandError error_from_io(const IoError& error);
// A file dialog that could not be shown or answered, with the dialog's own text.
[[nodiscard]] CommandError error_from_dialog(std::string_view description);
// An HTTP client that could not be built or could not fetch, with the client's own text.
[[nodiscard]] CommandError error_from_http_client(std::string_view description);
// A link or folder the desktop could not open, with the opener's own text.
[[nodiscard]] CommandError error_from_opener(std::string_view description);
// The window, the tray or the bridge refused, with the shell's own text.
[[nodiscard]] CommandError error_from_app_runtime(std::string_view description);
// A background step that was dropped unrun or failed, with the runtime's own text.
[[nodiscard]] CommandError error_from_join(std::string_view description);

// The record as the page receives it: code, message, then detail, which is left out when there
// is none.
[[nodiscard]] nlohmann::ordered_json command_error_record(const CommandError& error);
// The same record with sorted keys (code, detail, message).
[[nodiscard]] nlohmann::json command_error_json(const CommandError& error);
// What the bridge hands back for a failed command. Should forming the object fail, a JSON
// string with the text of that failure.
[[nodiscard]] nlohmann::json command_error_to_invoke_value(const CommandError& error);

} // namespace tessalytack::error
