// Why the library could not be opened, for which file in which folder: the record the page
// receives inside the failed library status. Plain values; any thread.
#pragma once

#include "db/error.hpp"
#include "library_db/schema.hpp"
#include "records/json_form.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessalytack::library_state {

// The program's own version, which a failure reports beside the schema it supports.
inline constexpr std::string_view kProgramVersion = "0.1.0";

// Written as the upper-case names.
enum class OpenFailureCode {
  DB_LOCKED,
  DB_NEWER_SCHEMA,
  DB_FOREIGN,
  DB_NOT_DATABASE,
  DB_CORRUPT,
  BACKUP_FAILED,
  MIGRATION_FAILED,
  DB_OPEN_FAILED,
};

constexpr auto json_form(std::type_identity<OpenFailureCode>) {
  return records::enumeration<OpenFailureCode>("DB_LOCKED", "DB_NEWER_SCHEMA", "DB_FOREIGN", "DB_NOT_DATABASE",
                                               "DB_CORRUPT", "BACKUP_FAILED", "MIGRATION_FAILED", "DB_OPEN_FAILED");
}

// "DB_LOCKED" and so on, as messages quote the code.
[[nodiscard]] std::string_view open_failure_code_text(OpenFailureCode code);

struct OpenFailure {
  OpenFailureCode code = OpenFailureCode::DB_OPEN_FAILED;
  std::string detail;
  // The library file and its folder as text, bytes that are not UTF-8 replaced by U+FFFD.
  std::string database;
  std::string folder;
  // The copy written before a failed migration.
  std::optional<std::string> backup;
  // The schema found in a newer library.
  std::optional<std::int64_t> schema;
  std::int64_t supported = library_db::kLibrarySchemaVersion;
  std::string version{kProgramVersion};

  friend bool operator==(const OpenFailure&, const OpenFailure&) = default;
};

constexpr auto json_form(std::type_identity<OpenFailure>) {
  using F = OpenFailure;
  return records::record<F>("OpenFailure", records::field("code", &F::code), records::field("detail", &F::detail),
                            records::field("database", &F::database), records::field("folder", &F::folder),
                            records::field("backup", &F::backup), records::field("schema", &F::schema),
                            records::field("supported", &F::supported), records::field("version", &F::version));
}

[[nodiscard]] OpenFailure open_failure_new(OpenFailureCode code, std::string detail,
                                           const std::filesystem::path& library_file);

// The rule for SQLite's failures met while opening or inspecting: busy or locked, damaged and
// not-a-database have their own codes, everything else is DB_OPEN_FAILED.
[[nodiscard]] OpenFailure open_failure_from_sqlite(const db::DbError& error, const std::filesystem::path& library_file);

// A path as text for the person, ill-formed bytes replaced by U+FFFD.
[[nodiscard]] std::string path_text(const std::filesystem::path& path);

} // namespace tessalytack::library_state
