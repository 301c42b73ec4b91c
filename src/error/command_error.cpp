/*
 * Builds error records and turns them into JSON. The conversions from lower layers funnel into one
 * internal-error helper that leaves the detail empty, while callers with a specific code use
 * command_error_new(). On the way out, the enumerators index two word tables, the ordered record
 * is formed first, and the sorted and bridge forms are derived from it.
 */
#include "error/command_error.hpp"

#include <array>
#include <exception>

namespace tessalytack::error {

namespace {

// Indexed by the enumerator's value, so the order must be that of ErrorCode: conflict is 2 and
// picks the third word. A new code needs its word at the same position.
constexpr std::array<std::string_view, 10> kCodeWords = {
    "invalid_request", "not_found",      "conflict", "database_busy", "disk_full",
    "read_only",       "database_error", "internal", "network",       "not_implemented",
};

// Follows the order of ErrorDetail in the same way: empty_title is 5 and picks the sixth word.
constexpr std::array<std::string_view, 42> kDetailWords = {
    "empty_tag",
    "empty_collection_name",
    "collection_name_taken",
    "collection_too_deep",
    "collection_inside_itself",
    "empty_title",
    "bookmark_gone",
    "not_in_trash",
    "invalid_url",
    "unsupported_url",
    "nothing_exported",
    "copy_gone",
    "library_opening",
    "empty_message",
    "message_too_long",
    "invalid_email",
    "no_connection",
    "service_failed",
    "too_many_messages",
    "proxy_failed",
    "no_connection_or_proxy",
    "no_connection_or_system_proxy",
    "server_missing",
    "wrong_code",
    "signed_out",
    "update_needed",
    "fresh_sign_in",
    "review_account",
    "deletion_unknown",
    "backup_folder_taken",
    "backup_folder_in_library",
    "bucket_wrong_keys",
    "bucket_missing",
    "bucket_offline",
    "bucket_refused",
    "bucket_plain_http",
    "bucket_bad_endpoint",
    "wrong_passphrase",
    "archive_damaged",
    "archive_other_key",
    "library_not_writable",
    "library_file_moved",
};

// Ties the table's length to the last enumerator: not_implemented is 9, and 9 + 1 gives the 10
// words. Only the length is checked, so two swapped words would still compile. An enumerator added
// after the last one must also be named here.
static_assert(static_cast<std::size_t>(ErrorCode::not_implemented) + 1 == kCodeWords.size());
static_assert(static_cast<std::size_t>(ErrorDetail::library_file_moved) + 1 == kDetailWords.size());

CommandError internal_error(std::string message) { return CommandError{std::move(message), ErrorCode::internal, {}}; }

} // namespace

// at() throws std::out_of_range for a value outside the table, for instance one cast from a stray
// integer.
std::string_view error_code_word(ErrorCode code) { return kCodeWords.at(static_cast<std::size_t>(code)); }

std::string_view error_detail_word(ErrorDetail detail) { return kDetailWords.at(static_cast<std::size_t>(detail)); }

CommandError invalid_request_error(std::string_view message) {
  return command_error_new(ErrorCode::invalid_request, std::nullopt, message);
}

CommandError command_error_new(ErrorCode code, std::optional<ErrorDetail> detail, std::string_view message) {
  return CommandError{std::string(message), code, detail};
}

CommandError error_from_poisoned_lock(PoisonedLock) { return internal_error(std::string(PoisonedLock::message)); }

CommandError error_from_json(const records::ReadError& error) { return internal_error(error.message); }

CommandError error_from_io(const IoError& error) { return internal_error(error.describe()); }

CommandError error_from_dialog(std::string_view description) { return internal_error(std::string(description)); }

CommandError error_from_http_client(std::string_view description) { return internal_error(std::string(description)); }

CommandError error_from_opener(std::string_view description) { return internal_error(std::string(description)); }

CommandError error_from_app_runtime(std::string_view description) { return internal_error(std::string(description)); }

CommandError error_from_join(std::string_view description) { return internal_error(std::string(description)); }

nlohmann::ordered_json command_error_record(const CommandError& error) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["code"] = error_code_word(error.code);
  record["message"] = error.message;
  if (error.detail)
    record["detail"] = error_detail_word(*error.detail);
  return record;
}

// Converting to the plain json type is what sorts the keys, since its objects are kept in a
// std::map.
nlohmann::json command_error_json(const CommandError& error) { return nlohmann::json(command_error_record(error)); }

nlohmann::json command_error_to_invoke_value(const CommandError& error) {
  // Forming the record can throw, for example from the word lookup on an out-of-range code; the
  // catch keeps such an exception from reaching the caller.
  try {
    return command_error_json(error);
  } catch (const std::exception& failure) {
    return nlohmann::json(failure.what());
  }
}

} // namespace tessalytack::error
