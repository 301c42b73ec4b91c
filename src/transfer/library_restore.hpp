// Writing a checked JSON library file into the library in one transaction: merge adds what the
// library lacks and changes nothing it has; replace keeps the library as a before-restore copy,
// empties its collections, tags and bookmarks and fills them from the file. Blocking pool only,
// with the connection lock (then the journal lock) held.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"
#include "records/json_form.hpp"
#include "records/library_file.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessalytack::transfer {

enum class RestoreMode : std::uint8_t { merge, replace };

constexpr auto json_form(std::type_identity<RestoreMode>) {
  return records::enumeration<RestoreMode>("merge", "replace");
}

struct RestoreSummary {
  std::uint32_t added = 0;
  std::uint32_t in_inbox = 0;
  std::uint32_t in_trash = 0;
  // Bookmarks of the file the library already had, by uid or address.
  std::uint32_t existing = 0;
  // Names of the inserted collections, in the order of insertion.
  std::vector<std::string> collections{};
  std::uint32_t tags = 0;
  // The before-restore copy's file name; none in merge.
  std::optional<std::string> backup{};
  bool operator==(const RestoreSummary&) const = default;
};

constexpr auto json_form(std::type_identity<RestoreSummary>) {
  using S = RestoreSummary;
  return records::record<S>("RestoreSummary", records::field("added", &S::added),
                            records::field("in_inbox", &S::in_inbox), records::field("in_trash", &S::in_trash),
                            records::field("existing", &S::existing), records::field("collections", &S::collections),
                            records::field("tags", &S::tags), records::field("backup", &S::backup));
}

// The before-restore copy could not be written; nothing else happened.
struct CopyFailed {
  std::string detail;
};

using RestoreFailure = std::variant<CopyFailed, db::DbError>;

// `file` as parse_library_export answered it. Any failure after the copy rolls the transaction
// back; the copy stays.
[[nodiscard]] std::expected<RestoreSummary, RestoreFailure>
restore_library_export(db::Connection& connection, const records::JsonLibrary& file, RestoreMode mode,
                       const std::filesystem::path& backups_folder);

} // namespace tessalytack::transfer
