// Reading a JSON library file for a restore: recognised, read into records, every record checked
// and some of its values put in the library's own form. What it answers is exactly what a
// restore writes; the first fault met is the answer otherwise. Pure; any thread.
#pragma once

#include "records/json_form.hpp"
#include "records/library_file.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tessalytack::transfer {

enum class DamagedItem : std::uint8_t { file, collection, tag, bookmark };

constexpr auto json_form(std::type_identity<DamagedItem>) {
  return records::enumeration<DamagedItem>("file", "collection", "tag", "bookmark");
}

enum class DamageKind : std::uint8_t {
  structure,
  bad_address,
  repeated_address,
  repeated_uid,
  bad_date,
  unknown_collection,
  bad_source,
  missing_name,
  repeated_name,
  unknown_parent,
  loop,
};

constexpr auto json_form(std::type_identity<DamageKind>) {
  return records::enumeration<DamageKind>("structure", "bad_address", "repeated_address", "repeated_uid", "bad_date",
                                          "unknown_collection", "bad_source", "missing_name", "repeated_name",
                                          "unknown_parent", "loop");
}

struct ProblemNotJson {
  bool operator==(const ProblemNotJson&) const = default;
};
struct ProblemNotOursFile {
  bool operator==(const ProblemNotOursFile&) const = default;
};
struct ProblemNewerFile {
  std::uint32_t version = 0;
  bool operator==(const ProblemNewerFile&) const = default;
};
struct ProblemDamagedFile {
  DamagedItem item = DamagedItem::file;
  // 1-based place in its array; 0 for the file itself.
  std::uint32_t index = 0;
  DamageKind damage = DamageKind::structure;
  std::string detail{};
  bool operator==(const ProblemDamagedFile&) const = default;
};

constexpr auto json_form(std::type_identity<ProblemNewerFile>) {
  return records::record<ProblemNewerFile>("ProblemNewerFile", records::field("version", &ProblemNewerFile::version));
}
constexpr auto json_form(std::type_identity<ProblemDamagedFile>) {
  using P = ProblemDamagedFile;
  return records::record<P>("ProblemDamagedFile", records::field("item", &P::item), records::field("index", &P::index),
                            records::field("damage", &P::damage), records::field("detail", &P::detail));
}

struct RestoreProblem : std::variant<ProblemNotJson, ProblemNotOursFile, ProblemNewerFile, ProblemDamagedFile> {
  using variant::variant;
};

constexpr auto json_form(std::type_identity<RestoreProblem>) {
  return records::tagged<RestoreProblem>("RestoreProblem", "problem", "not_json", "not_ours", "newer", "damaged");
}

struct RestorePreview {
  std::uint32_t bookmarks = 0;
  std::uint32_t collections = 0;
  std::uint32_t tags = 0;
  std::string exported_at{};
  // Rows of the library's bookmarks now, the trash included.
  std::uint32_t current = 0;
  bool operator==(const RestorePreview&) const = default;
};

constexpr auto json_form(std::type_identity<RestorePreview>) {
  using P = RestorePreview;
  return records::record<P>("RestorePreview", records::field("bookmarks", &P::bookmarks),
                            records::field("collections", &P::collections), records::field("tags", &P::tags),
                            records::field("exported_at", &P::exported_at), records::field("current", &P::current));
}

// The file read, checked and normalised (names trimmed, tag names in lower case, dates in the
// library's UTC form, addresses trimmed, missing domains filled, non-public picture addresses
// dropped, site names shortened, progress clamped, tag lists cleaned), or its first fault.
[[nodiscard]] std::expected<records::JsonLibrary, RestoreProblem> parse_library_export(std::string_view text);

} // namespace tessalytack::transfer
