/*
 * Builds the failure records for an open that did not succeed. SQLite's errors are first mapped to
 * a code, then go through the same constructor function as the others, which turns the paths into
 * valid text.
 */
#include "library_state/open_failure.hpp"

#include "db/result_codes.hpp"

#include <unicode/unistr.h>

#include <array>

namespace tessalytack::library_state {

std::string_view open_failure_code_text(OpenFailureCode code) {
  // The order must match OpenFailureCode, since the code's value is the index: DB_CORRUPT is 4 and
  // picks the fifth name. A value past the end makes at() throw.
  static constexpr std::array<std::string_view, 8> names = {
      "DB_LOCKED",  "DB_NEWER_SCHEMA", "DB_FOREIGN",       "DB_NOT_DATABASE",
      "DB_CORRUPT", "BACKUP_FAILED",   "MIGRATION_FAILED", "DB_OPEN_FAILED",
  };
  return names.at(static_cast<std::size_t>(code));
}

std::string path_text(const std::filesystem::path& path) {
  // ICU replaces each ill-formed sequence by U+FFFD on the way in.
  std::string text;
  icu::UnicodeString::fromUTF8(path.native()).toUTF8String(text);
  return text;
}

OpenFailure open_failure_new(OpenFailureCode code, std::string detail, const std::filesystem::path& library_file) {
  // The backup and schema stay empty here; a caller that knows them fills them in afterwards.
  OpenFailure failure;
  failure.code = code;
  failure.detail = std::move(detail);
  failure.database = path_text(library_file);
  failure.folder = path_text(library_file.parent_path());
  return failure;
}

OpenFailure open_failure_from_sqlite(const db::DbError& error, const std::filesystem::path& library_file) {
  OpenFailureCode code = OpenFailureCode::DB_OPEN_FAILED;
  if (error.kind == db::DbErrorKind::Sqlite) {
    // SQLite's extended codes carry the primary one in the low byte: 517, a busy snapshot, has
    // primary code 5, busy.
    switch (error.primary_code()) {
    case db::result_code::busy:
    case db::result_code::locked:
      code = OpenFailureCode::DB_LOCKED;
      break;
    case db::result_code::corrupt:
      code = OpenFailureCode::DB_CORRUPT;
      break;
    case db::result_code::not_a_database:
      code = OpenFailureCode::DB_NOT_DATABASE;
      break;
    default:
      break;
    }
  }
  return open_failure_new(code, error.message, library_file);
}

} // namespace tessalytack::library_state
