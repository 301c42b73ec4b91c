#include "transfer/library_export.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/collections/collections.hpp"
#include "library/collections/collections_for_export.hpp"
#include "values/rfc3339.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"
#include "web/html_escape.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

namespace tessalytack::transfer {

namespace {

using namespace std::chrono;

enum class Rows : std::uint8_t { all, live };

std::string selection_json(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

// The bookmarks newest first with their tag names: one pass over the tag links, one over the rows.
std::expected<std::vector<records::JsonBookmark>, db::DbError>
export_rows(db::Connection& connection, const ExportSelection& selection, Rows rows) {
  std::unordered_map<std::int64_t, std::vector<std::string>> tags;
  TRY(db::query_rows(connection,
                     "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id "
                     "ORDER BY bt.bookmark_id, t.name",
                     [&](const db::Row& row) -> std::expected<bool, db::DbError> {
                       tags[TRY(row.get<std::int64_t>(0))].push_back(TRY(row.get<std::string>(1)));
                       return true;
                     }));
  constexpr std::string_view kColumns =
      "SELECT b.id, b.uid, b.url, b.title, b.description, b.notes, b.domain, b.image_url, b.favicon_url, "
      "b.is_favorite, c.uid, b.source, b.created_at, b.updated_at, b.triaged_at, b.deleted_at, b.source_name, "
      "b.reading_at, b.reading_progress, b.read_at, b.site_name FROM bookmarks b "
      "LEFT JOIN collections c ON c.id = b.collection_id";
  constexpr std::string_view kOrder = " ORDER BY b.created_at DESC, b.id DESC";
  const auto read = [&](const db::Row& row) -> std::expected<records::JsonBookmark, db::DbError> {
    const auto id = TRY(row.get<std::int64_t>(0));
    records::JsonBookmark b;
    b.uid = TRY(row.get<std::string>(1));
    b.url = TRY(row.get<std::string>(2));
    b.title = TRY(row.get<std::string>(3));
    b.description = TRY(row.get<std::optional<std::string>>(4));
    b.notes = TRY(row.get<std::optional<std::string>>(5));
    b.domain = TRY(row.get<std::string>(6));
    b.image_url = TRY(row.get<std::optional<std::string>>(7));
    b.favicon_url = TRY(row.get<std::optional<std::string>>(8));
    b.is_favorite = TRY(row.get<std::int64_t>(9)) != 0;
    b.collection = TRY(row.get<std::optional<std::string>>(10));
    b.source = TRY(row.get<std::optional<std::string>>(11));
    b.created_at = TRY(row.get<std::string>(12));
    b.updated_at = TRY(row.get<std::string>(13));
    b.triaged_at = TRY(row.get<std::optional<std::string>>(14));
    b.deleted_at = TRY(row.get<std::optional<std::string>>(15));
    b.source_name = TRY(row.get<std::optional<std::string>>(16));
    b.reading_at = TRY(row.get<std::optional<std::string>>(17));
    b.reading_progress = TRY(row.get<double>(18));
    b.read_at = TRY(row.get<std::optional<std::string>>(19));
    b.site_name = TRY(row.get<std::optional<std::string>>(20));
    if (auto found = tags.find(id); found != tags.end())
      b.tags = std::move(found->second);
    return b;
  };
  if (selection)
    return db::query_rows(connection,
                          fmt::format("{} WHERE b.id IN (SELECT value FROM json_each(?1)){}", kColumns, kOrder), read,
                          selection_json(*selection));
  if (rows == Rows::live)
    return db::query_rows(connection, fmt::format("{} WHERE b.deleted_at IS NULL{}", kColumns, kOrder), read);
  return db::query_rows(connection, fmt::format("{}{}", kColumns, kOrder), read);
}

std::uint32_t count_u32(std::size_t count) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(count, UINT32_MAX));
}

// Unix seconds of a stored timestamp, the fraction dropped; 0 when it does not read.
std::int64_t unix_seconds(std::string_view timestamp) {
  const auto time = values::parse_rfc3339(timestamp);
  return time ? floor<seconds>(*time).time_since_epoch().count() : 0;
}

// Quotes too in text, as the bookmark file's readers take either.
std::string html_escaped(std::string_view text) { return web::html_escaped(text, web::EscapeFor::attribute); }

constexpr std::string_view kHtmlHeader = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                                         "<!-- This is an automatically generated file.\n"
                                         "     It will be read and overwritten.\n"
                                         "     DO NOT EDIT! -->\n"
                                         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                                         "<TITLE>Bookmarks</TITLE>\n"
                                         "<H1>Bookmarks</H1>\n"
                                         "<DL><p>\n";

void append_link(std::string& out, const records::JsonBookmark& b, std::size_t depth) {
  const std::string indent(4 * depth, ' ');
  out += fmt::format("{}<DT><A HREF=\"{}\" ADD_DATE=\"{}\" LAST_MODIFIED=\"{}\"", indent, html_escaped(b.url),
                     unix_seconds(b.created_at), unix_seconds(b.updated_at));
  if (!b.tags.empty())
    out += fmt::format(" TAGS=\"{}\"", html_escaped(fmt::format("{}", fmt::join(b.tags, ","))));
  out += fmt::format(">{}</A>\n", html_escaped(b.title));
  if (b.notes) {
    const std::string note = values::join_words(*b.notes);
    if (!note.empty())
      out += fmt::format("{}<DD>{}\n", indent, html_escaped(note));
  }
}

struct HtmlTree {
  std::unordered_map<std::string, std::vector<const records::JsonCollection*>> children{};
  std::unordered_map<std::string, std::vector<const records::JsonBookmark*>> links{};
  std::unordered_set<std::string> written{};
};

// Writes nothing for a collection already written or holding no bookmark anywhere below it.
void append_folder(std::string& out, HtmlTree& tree, const records::JsonCollection& collection, std::size_t depth) {
  if (!tree.written.insert(collection.uid).second)
    return;
  std::string content;
  if (const auto links = tree.links.find(collection.uid); links != tree.links.end())
    for (const records::JsonBookmark* link : links->second)
      append_link(content, *link, depth + 1);
  if (const auto children = tree.children.find(collection.uid); children != tree.children.end())
    for (const records::JsonCollection* child : children->second)
      append_folder(content, tree, *child, depth + 1);
  if (content.empty())
    return;
  const std::string indent(4 * depth, ' ');
  out += fmt::format("{}<DT><H3 ADD_DATE=\"{}\">{}</H3>\n{}<DL><p>\n", indent, unix_seconds(collection.created_at),
                     html_escaped(collection.name), indent);
  out += content;
  out += fmt::format("{}</DL><p>\n", indent);
}

// The collection's local date and time of a timestamp, "%Y-%m-%d %H:%M"; empty when it does not read.
std::string local_minutes(std::string_view timestamp) {
  const auto time = values::parse_rfc3339(timestamp);
  if (!time)
    return {};
  return values::format_local_time(floor<seconds>(*time), "%Y-%m-%d %H:%M");
}

// ---- The library file's text, written as it goes rather than as one tree of the whole library ----

void append_break(std::string& out, std::size_t depth) {
  out.push_back('\n');
  out.append(2 * depth, ' ');
}

// Whether the text goes out between quotes as it stands: valid UTF-8 without anything to escape.
bool plain_json_text(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\')
        return false;
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0)
      return false;
  }
  return true;
}

void append_json_value(std::string& out, const std::string& text, std::size_t) {
  if (!plain_json_text(text)) {
    out += records::Json(text).dump(-1, ' ', false, records::Json::error_handler_t::replace);
    return;
  }
  out.push_back('"');
  out += text;
  out.push_back('"');
}

void append_json_value(std::string& out, bool flag, std::size_t) { out += flag ? "true" : "false"; }

void append_json_value(std::string& out, double number, std::size_t) { out += records::Json(number).dump(); }

template <class T>
requires std::is_integral_v<T>
void append_json_value(std::string& out, T number, std::size_t) { out += fmt::format_int(number).str(); }

template <class T> void append_json_value(std::string& out, const std::optional<T>& value, std::size_t depth);
template <class T> void append_json_value(std::string& out, const std::vector<T>& values, std::size_t depth);

template <class T>
requires records::HasForm<T> && requires { records::form_of<T>.fields; }
void append_json_value(std::string& out, const T& record, std::size_t depth) {
  bool empty = true;
  const auto member = [&](const auto& each) {
    using Member = typename std::remove_cvref_t<decltype(each)>::member_type;
    const auto& value = record.*(each.member);
    if constexpr (records::is_optional<Member>)
      if (!value && each.has(records::Rule::left_out))
        return;
    if constexpr (std::is_arithmetic_v<Member>)
      if (each.has(records::Rule::left_out_when_zero) && value == Member{})
        return;
    out += empty ? "{" : ",";
    empty = false;
    append_break(out, depth + 1);
    out.push_back('"');
    out += each.key;
    out += "\": ";
    append_json_value(out, value, depth + 1);
  };
  std::apply([&](const auto&... each) { (member(each), ...); }, records::form_of<T>.fields);
  if (empty) {
    out += "{}";
    return;
  }
  append_break(out, depth);
  out.push_back('}');
}

template <class T> void append_json_value(std::string& out, const std::optional<T>& value, std::size_t depth) {
  if (value)
    append_json_value(out, *value, depth);
  else
    out += "null";
}

template <class T> void append_json_value(std::string& out, const std::vector<T>& values, std::size_t depth) {
  if (values.empty()) {
    out += "[]";
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0)
      out.push_back(',');
    append_break(out, depth + 1);
    append_json_value(out, values[i], depth + 1);
  }
  append_break(out, depth);
  out.push_back(']');
}

} // namespace

std::string library_file_text(const records::JsonLibrary& file) {
  std::string out;
  // About 600 bytes a bookmark.
  out.reserve(4096 + file.bookmarks.size() * 640);
  append_json_value(out, file, 0);
  return out;
}

std::expected<ExportText, db::DbError> export_json(db::Connection& connection, const ExportSelection& selection,
                                                   values::UtcTime now) {
  records::JsonLibrary file{.format = std::string(kLibraryFileFormat),
                            .version = kLibraryFileVersion,
                            .exported_at = values::format_timestamp(now),
                            .app_version = std::string(kAppVersion)};
  file.tags = TRY(db::query_rows(connection, "SELECT uid, name, created_at FROM tags ORDER BY name",
                                 [](const db::Row& row) -> std::expected<records::JsonTag, db::DbError> {
                                   return records::JsonTag{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                                           TRY(row.get<std::string>(2))};
                                 }));
  file.bookmarks = TRY(export_rows(connection, selection, Rows::all));
  file.collections = TRY(library::collections_for_export(connection));
  if (selection) {
    std::unordered_map<std::string_view, const records::JsonCollection*> by_uid;
    for (const auto& collection : file.collections)
      by_uid.emplace(collection.uid, &collection);
    std::set<std::string> kept_collections;
    std::set<std::string_view> kept_tags;
    for (const auto& bookmark : file.bookmarks) {
      kept_tags.insert(bookmark.tags.begin(), bookmark.tags.end());
      // Up the parents; a missing parent or one reached before ends the walk.
      for (auto at = bookmark.collection; at && kept_collections.insert(*at).second;) {
        const auto found = by_uid.find(*at);
        if (found == by_uid.end())
          break;
        at = found->second->parent;
      }
    }
    std::erase_if(file.collections, [&](const auto& c) { return !kept_collections.contains(c.uid); });
    std::erase_if(file.tags, [&](const auto& t) { return !kept_tags.contains(t.name); });
  }
  ExportText out;
  out.count = count_u32(file.bookmarks.size());
  out.text = library_file_text(file);
  out.text += '\n';
  return out;
}

std::expected<ExportText, db::DbError> export_html(db::Connection& connection, const ExportSelection& selection) {
  const std::vector<records::JsonBookmark> rows = TRY(export_rows(connection, selection, Rows::live));
  std::vector<records::JsonCollection> collections = TRY(library::collections_for_export(connection));
  // The collections in the order the library lists them; any it does not list go last.
  std::unordered_map<std::string, std::size_t> place;
  {
    const auto listed = TRY(library::list_collections(connection));
    std::unordered_map<std::int64_t, std::size_t> by_id;
    for (std::size_t i = 0; i < listed.size(); ++i)
      by_id.emplace(listed[i].id, i);
    TRY(db::query_rows(connection, "SELECT id, uid FROM collections",
                       [&](const db::Row& row) -> std::expected<bool, db::DbError> {
                         if (const auto found = by_id.find(TRY(row.get<std::int64_t>(0))); found != by_id.end())
                           place.emplace(TRY(row.get<std::string>(1)), found->second);
                         return true;
                       }));
  }
  const auto place_of = [&](const records::JsonCollection& c) {
    const auto found = place.find(c.uid);
    return found == place.end() ? SIZE_MAX : found->second;
  };
  std::ranges::stable_sort(collections, {}, place_of);

  HtmlTree tree;
  std::unordered_set<std::string_view> uids;
  for (const auto& collection : collections)
    uids.insert(collection.uid);
  std::vector<const records::JsonCollection*> top;
  for (const auto& collection : collections) {
    if (collection.parent && *collection.parent != collection.uid && uids.contains(*collection.parent))
      tree.children[*collection.parent].push_back(&collection);
    else
      top.push_back(&collection);
  }
  std::vector<const records::JsonBookmark*> unfiled;
  for (const auto& row : rows) {
    if (row.collection)
      tree.links[*row.collection].push_back(&row);
    else
      unfiled.push_back(&row);
  }

  std::string out(kHtmlHeader);
  for (const records::JsonCollection* collection : top)
    append_folder(out, tree, *collection, 1);
  // Collections whose parents loop are reached from no top-level one.
  for (const auto& collection : collections)
    append_folder(out, tree, collection, 1);
  for (const records::JsonBookmark* link : unfiled)
    append_link(out, *link, 1);
  out += "</DL><p>\n";
  return ExportText{std::move(out), count_u32(rows.size())};
}

std::string csv_cell(std::string_view text, std::string_view separator) {
  std::string cell;
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    cell += '\'';
  cell += text;
  const bool quoted = cell.find(separator) != std::string::npos || cell.find_first_of("\n\r\"") != std::string::npos ||
                      (!cell.empty() && (cell.front() == ' ' || cell.back() == ' '));
  if (!quoted)
    return cell;
  std::string out = "\"";
  for (const char c : cell) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::expected<ExportText, db::DbError> export_csv(db::Connection& connection, const ExportSelection& selection,
                                                  const records::CsvColumns& columns, std::string_view separator) {
  const std::vector<records::JsonBookmark> rows = TRY(export_rows(connection, selection, Rows::live));
  const std::vector<records::JsonCollection> collections = TRY(library::collections_for_export(connection));
  const std::map<std::string, std::string> paths = library::collection_path(collections);
  const std::string_view tag_joint = separator == "," ? "; " : ", ";

  std::string out = "\xEF\xBB\xBF";
  const auto line = [&](std::initializer_list<std::string_view> guarded,
                        std::initializer_list<std::string_view> plain) {
    bool first = true;
    for (const std::string_view cell : guarded) {
      if (!first)
        out += separator;
      out += csv_cell(cell, separator);
      first = false;
    }
    for (const std::string_view cell : plain) {
      out += separator;
      out += cell;
    }
    out += "\r\n";
  };
  line({columns.title, columns.url, columns.domain, columns.collection, columns.tags, columns.notes, columns.favorite,
        columns.inbox, columns.saved},
       {});
  for (const auto& row : rows) {
    const records::JsonBookmark& b = row;
    std::string path;
    if (b.collection)
      if (const auto found = paths.find(*b.collection); found != paths.end())
        path = found->second;
    const std::string tags = fmt::format("{}", fmt::join(b.tags, tag_joint));
    line({b.title, b.url, b.domain, path, tags, b.notes.value_or("")},
         {b.is_favorite ? "1" : "0", b.triaged_at ? "0" : "1", local_minutes(b.created_at)});
  }
  return ExportText{std::move(out), count_u32(rows.size())};
}

std::expected<records::JsonLibrary, LibraryFileRefusal> read_library_file(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  while (text.starts_with(kByteOrderMark))
    text.remove_prefix(kByteOrderMark.size());
  const auto value = records::Json::parse(text, nullptr, false);
  if (value.is_discarded())
    return std::unexpected(LibraryFileRefusal{.fault = LibraryFileFault::not_json});
  const auto format = value.is_object() ? value.find("format") : value.end();
  const auto version = value.is_object() ? value.find("version") : value.end();
  if (format == value.end() || !format->is_string() || format->get_ref<const std::string&>() != kLibraryFileFormat ||
      version == value.end() || !version->is_number_integer() ||
      (version->is_number_integer() && !version->is_number_unsigned() && version->get<std::int64_t>() < 0))
    return std::unexpected(LibraryFileRefusal{.fault = LibraryFileFault::not_ours});
  const std::uint64_t number = version->get<std::uint64_t>();
  if (number >= 2)
    return std::unexpected(
        LibraryFileRefusal{.fault = LibraryFileFault::newer,
                           .version = static_cast<std::uint32_t>(std::min<std::uint64_t>(number, UINT32_MAX))});
  auto file = records::read_json<records::JsonLibrary>(value);
  if (!file)
    return std::unexpected(LibraryFileRefusal{.fault = LibraryFileFault::damaged, .detail = file.error().message});
  return std::move(*file);
}

} // namespace tessalytack::transfer
