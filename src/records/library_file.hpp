// The records of the JSON library file that the export writes and a restore reads back, and the
// arguments of an export (its format, the CSV column titles). Plain values; any thread.
#pragma once

#include "records/json_form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessalytack::records {

// One collection as the file carries it: by uid, with its parent's uid instead of a row id.
struct JsonCollection {
  std::string uid;
  std::string name;
  std::optional<std::string> color;
  std::optional<std::string> icon;
  std::string created_at;
  // Place among the siblings that have a position key, from 0; absent without a key.
  std::optional<std::int64_t> position;
  // Absent at the top level.
  std::optional<std::string> parent;
  bool operator==(const JsonCollection&) const = default;
};

constexpr auto json_form(std::type_identity<JsonCollection>) {
  using C = JsonCollection;
  return record<C>("JsonCollection", field("uid", &C::uid), field("name", &C::name), field("color", &C::color),
                   field("icon", &C::icon), field("created_at", &C::created_at),
                   field("position", &C::position, Rule::left_out | Rule::defaulted),
                   field("parent", &C::parent, Rule::left_out | Rule::defaulted));
}

// One tag as the file carries it.
struct JsonTag {
  std::string uid{};
  std::string name{};
  std::string created_at{};
  bool operator==(const JsonTag&) const = default;
};

constexpr auto json_form(std::type_identity<JsonTag>) {
  return record<JsonTag>("JsonTag", field("uid", &JsonTag::uid), field("name", &JsonTag::name),
                         field("created_at", &JsonTag::created_at));
}

// One bookmark as the file carries it: its collection by uid and its tags by name.
struct JsonBookmark {
  std::string uid{};
  std::string url{};
  std::string title{};
  std::optional<std::string> description{};
  std::optional<std::string> notes{};
  std::string domain{};
  std::optional<std::string> image_url{};
  std::optional<std::string> favicon_url{};
  std::optional<std::string> site_name{};
  bool is_favorite = false;
  std::optional<std::string> collection{};
  // By name.
  std::vector<std::string> tags{};
  std::optional<std::string> source{};
  std::optional<std::string> source_name{};
  std::string created_at{};
  std::string updated_at{};
  // Absent while the bookmark is in the inbox.
  std::optional<std::string> triaged_at{};
  // Present while it is in the trash.
  std::optional<std::string> deleted_at{};
  std::optional<std::string> reading_at{};
  double reading_progress = 0;
  std::optional<std::string> read_at{};
  bool operator==(const JsonBookmark&) const = default;
};

constexpr auto json_form(std::type_identity<JsonBookmark>) {
  using B = JsonBookmark;
  constexpr Rule kLeftOut = Rule::left_out | Rule::defaulted;
  return record<B>("JsonBookmark", field("uid", &B::uid), field("url", &B::url), field("title", &B::title),
                   field("description", &B::description), field("notes", &B::notes), field("domain", &B::domain),
                   field("image_url", &B::image_url), field("favicon_url", &B::favicon_url),
                   field("site_name", &B::site_name, kLeftOut), field("is_favorite", &B::is_favorite),
                   field("collection", &B::collection), field("tags", &B::tags), field("source", &B::source),
                   field("source_name", &B::source_name, kLeftOut), field("created_at", &B::created_at),
                   field("updated_at", &B::updated_at), field("triaged_at", &B::triaged_at),
                   field("deleted_at", &B::deleted_at), field("reading_at", &B::reading_at, kLeftOut),
                   field("reading_progress", &B::reading_progress, Rule::left_out_when_zero | Rule::defaulted),
                   field("read_at", &B::read_at, kLeftOut));
}

// The whole file.
struct JsonLibrary {
  std::string format{};
  std::uint32_t version = 0;
  std::string exported_at{};
  std::string app_version{};
  std::vector<JsonCollection> collections{};
  std::vector<JsonTag> tags{};
  std::vector<JsonBookmark> bookmarks{};
  bool operator==(const JsonLibrary&) const = default;
};

constexpr auto json_form(std::type_identity<JsonLibrary>) {
  using L = JsonLibrary;
  return record<L>("JsonLibrary", field("format", &L::format), field("version", &L::version),
                   field("exported_at", &L::exported_at), field("app_version", &L::app_version),
                   field("collections", &L::collections), field("tags", &L::tags), field("bookmarks", &L::bookmarks));
}

// The nine column titles of a CSV export, in the person's language, in column order.
struct CsvColumns {
  std::string title{};
  std::string url{};
  std::string domain{};
  std::string collection{};
  std::string tags{};
  std::string notes{};
  std::string favorite{};
  std::string inbox{};
  std::string saved{};
  bool operator==(const CsvColumns&) const = default;
};

constexpr auto json_form(std::type_identity<CsvColumns>) {
  using C = CsvColumns;
  return record<C>("CsvColumns", field("title", &C::title), field("url", &C::url), field("domain", &C::domain),
                   field("collection", &C::collection), field("tags", &C::tags), field("notes", &C::notes),
                   field("favorite", &C::favorite), field("inbox", &C::inbox), field("saved", &C::saved));
}

// The format of an export; its word is also the file's extension.
enum class ExportFormat : std::uint8_t { html, json, csv };

constexpr auto json_form(std::type_identity<ExportFormat>) { return enumeration<ExportFormat>("html", "json", "csv"); }

} // namespace tessalytack::records
