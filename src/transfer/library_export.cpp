#include "transfer/library_export.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "html/html_escape.hpp"
#include "library/collections/collections.hpp"
#include "library/collections/collections_for_export.hpp"
#include "values/rfc3339.hpp"
#include "values/timestamp.hpp"
#include "values/white_space.hpp"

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

// The tag names of every bookmark that has any, by bookmark id, each list in name order.
using TagNames = std::unordered_map<std::int64_t, std::vector<std::string>>;

// The links are read in the table's own order and each list sorted here: sorting every link by
// name in the statement costs several times the scan.
std::expected<TagNames, db::DbError> tag_names(db::Connection& connection) {
  std::unordered_map<std::int64_t, std::string> names;
  TRY(db::query_rows(connection, "SELECT id, name FROM tags",
                     [&](const db::Row& row) -> std::expected<bool, db::DbError> {
                       names.emplace(TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)));
                       return true;
                     }));
  TagNames tags;
  TRY(db::query_rows(connection, "SELECT bookmark_id, tag_id FROM bookmark_tags",
                     [&](const db::Row& row) -> std::expected<bool, db::DbError> {
                       const auto bookmark = TRY(row.get<std::int64_t>(0));
                       if (const auto name = names.find(TRY(row.get<std::int64_t>(1))); name != names.end())
                         tags[bookmark].push_back(name->second);
                       return true;
                     }));
  // Names compare as SQLite's BINARY order does: bytes as unsigned values, then length.
  for (auto& [bookmark, list] : tags)
    std::ranges::sort(list);
  return tags;
}

const std::vector<std::string>& tags_of(const TagNames& tags, std::int64_t id) {
  static const std::vector<std::string> kNone;
  const auto found = tags.find(id);
  return found == tags.end() ? kNone : found->second;
}

// Every bookmark row newest first without a sort of them all (no index holds every row in that
// order, and sorting whole rows copies the library once more): those outside the trash come in
// order from their index, the trashed ones are sorted apart, and the two are merged. The order
// key goes last, after the caller's columns; texts compare as SQLite's BINARY order does.
template <class Each>
std::expected<void, db::DbError> for_each_row_merged(db::Connection& connection, std::string_view columns, Each& each) {
  const auto statement = [&](std::string_view where) {
    return connection.prepare_cached(
        fmt::format("SELECT {}, b.created_at, b.id FROM bookmarks b LEFT JOIN collections c ON c.id = "
                    "b.collection_id WHERE {} ORDER BY b.created_at DESC, b.id DESC",
                    columns, where));
  };
  db::CachedStatement live = TRY(statement("b.deleted_at IS NULL"));
  db::CachedStatement trashed = TRY(statement("b.deleted_at IS NOT NULL"));
  const int key = live->column_count() - 2;
  bool has_live = TRY(live->step());
  bool has_trashed = TRY(trashed->step());
  while (has_live || has_trashed) {
    bool take_live = has_live;
    if (has_live && has_trashed) {
      const db::Row a = live->row();
      const db::Row b = trashed->row();
      const auto a_at = TRY(a.get<std::string>(key));
      const auto b_at = TRY(b.get<std::string>(key));
      take_live = a_at != b_at ? a_at > b_at : TRY(a.get<std::int64_t>(key + 1)) > TRY(b.get<std::int64_t>(key + 1));
    }
    db::CachedStatement& from = take_live ? live : trashed;
    TRY(each(from->row()));
    (take_live ? has_live : has_trashed) = TRY(from->step());
  }
  return {};
}

// Hands `each` every exported bookmark row, newest first, as it is read: `columns` of the
// bookmark `b` and its collection `c`. Only what a format writes is read, and no row is kept.
template <class Each>
std::expected<void, db::DbError> for_each_export_row(db::Connection& connection, std::string_view columns,
                                                     const ExportSelection& selection, Rows rows, Each&& each) {
  const auto visit = [&](const db::Row& row) -> std::expected<bool, db::DbError> {
    TRY(each(row));
    return true;
  };
  const std::string head =
      fmt::format("SELECT {} FROM bookmarks b LEFT JOIN collections c ON c.id = b.collection_id", columns);
  constexpr std::string_view kOrder = " ORDER BY b.created_at DESC, b.id DESC";
  if (selection)
    TRY(db::query_rows(connection, fmt::format("{} WHERE b.id IN (SELECT value FROM json_each(?1)){}", head, kOrder),
                       visit, selection_json(*selection)));
  else if (rows == Rows::live)
    TRY(db::query_rows(connection, fmt::format("{} WHERE b.deleted_at IS NULL{}", head, kOrder), visit));
  else
    TRY(for_each_row_merged(connection, columns, each));
  return {};
}

// Unix seconds of a stored timestamp, the fraction dropped; 0 when it does not read.
std::int64_t unix_seconds(std::string_view timestamp) {
  const auto time = values::parse_rfc3339(timestamp);
  return time ? floor<seconds>(*time).time_since_epoch().count() : 0;
}

// Quotes too in text, as the bookmark file's readers take either.
void append_escaped(std::string& out, std::string_view text) {
  html::append_html_escaped(out, text, html::EscapeFor::attribute);
}

std::string html_escaped(std::string_view text) { return html::html_escaped(text, html::EscapeFor::attribute); }

constexpr std::string_view kHtmlHeader = "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"
                                         "<!-- This is an automatically generated file.\n"
                                         "     It will be read and overwritten.\n"
                                         "     DO NOT EDIT! -->\n"
                                         "<META HTTP-EQUIV=\"Content-Type\" CONTENT=\"text/html; charset=UTF-8\">\n"
                                         "<TITLE>Bookmarks</TITLE>\n"
                                         "<H1>Bookmarks</H1>\n"
                                         "<DL><p>\n";

// The columns the bookmark file takes from a row, and their places.
constexpr std::string_view kHtmlColumns = "b.id, b.url, b.title, b.notes, c.uid, b.created_at, b.updated_at";
enum HtmlColumn : int { h_id, h_url, h_title, h_notes, h_collection, h_created, h_updated };

std::expected<void, db::DbError> append_link(std::string& out, const db::Row& row, const TagNames& tags,
                                             std::size_t depth) {
  out.append(4 * depth, ' ');
  out += "<DT><A HREF=\"";
  append_escaped(out, TRY(row.get<std::string>(h_url)));
  out += "\" ADD_DATE=\"";
  out += fmt::format_int(unix_seconds(TRY(row.get<std::string>(h_created)))).c_str();
  out += "\" LAST_MODIFIED=\"";
  out += fmt::format_int(unix_seconds(TRY(row.get<std::string>(h_updated)))).c_str();
  out += '"';
  if (const auto& names = tags_of(tags, TRY(row.get<std::int64_t>(h_id))); !names.empty()) {
    out += " TAGS=\"";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0)
        out += ',';
      append_escaped(out, names[i]);
    }
    out += '"';
  }
  out += '>';
  append_escaped(out, TRY(row.get<std::string>(h_title)));
  out += "</A>\n";
  if (const auto notes = TRY(row.get<std::optional<std::string>>(h_notes))) {
    const std::string note = values::join_words(*notes);
    if (!note.empty()) {
      out.append(4 * depth, ' ');
      out += "<DD>";
      append_escaped(out, note);
      out += '\n';
    }
  }
  return {};
}

struct HtmlTree {
  std::unordered_map<std::string, std::vector<const records::JsonCollection*>> children{};
  // The depth at which each collection's folder is written, which the walk below decides.
  std::unordered_map<std::string, std::size_t> depths{};
  // The text of each collection's own links.
  std::unordered_map<std::string, std::string> links{};
  std::unordered_set<std::string> written{};
};

// The depth of every collection below `collection`, in the order append_folder meets them.
void place_folder(HtmlTree& tree, const records::JsonCollection& collection, std::size_t depth) {
  if (!tree.depths.emplace(collection.uid, depth).second)
    return;
  if (const auto children = tree.children.find(collection.uid); children != tree.children.end())
    for (const records::JsonCollection* child : children->second)
      place_folder(tree, *child, depth + 1);
}

// Writes nothing for a collection already written or holding no bookmark anywhere below it.
void append_folder(std::string& out, HtmlTree& tree, const records::JsonCollection& collection, std::size_t depth) {
  if (!tree.written.insert(collection.uid).second)
    return;
  std::string content;
  if (const auto links = tree.links.find(collection.uid); links != tree.links.end())
    content = std::move(links->second);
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

// The cell of csv_cell, appended to `out`.
void append_csv_cell(std::string& out, std::string_view text, std::string_view separator) {
  const bool guarded = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
  const bool quoted = text.find(separator) != std::string_view::npos ||
                      text.find_first_of("\n\r\"") != std::string_view::npos ||
                      (!text.empty() && ((!guarded && text.front() == ' ') || text.back() == ' '));
  if (guarded)
    out += quoted ? "\"'" : "'";
  else if (quoted)
    out += '"';
  if (!quoted) {
    out += text;
    return;
  }
  for (const char c : text) {
    if (c == '"')
      out += '"';
    out += c;
  }
  out += '"';
}

// The columns the library file takes from a row, in the order read_json_bookmark reads them.
constexpr std::string_view kJsonColumns =
    "b.id, b.uid, b.url, b.title, b.description, b.notes, b.domain, b.image_url, b.favicon_url, b.is_favorite, "
    "c.uid, b.source, b.created_at, b.updated_at, b.triaged_at, b.deleted_at, b.source_name, b.reading_at, "
    "b.reading_progress, b.read_at, b.site_name";

std::expected<void, db::DbError> read_json_bookmark(const db::Row& row, const TagNames& tags,
                                                    records::JsonBookmark& b) {
  const auto id = TRY(row.get<std::int64_t>(0));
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
  b.tags = tags_of(tags, id);
  return {};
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

struct NoMemberWriter {
  void operator()(std::string&, std::size_t) const {}
};

// A record's object; the value of the member named `own_key`, when given, is written by
// `write_own(out, depth)` instead of from the record.
template <class T, class Writer = NoMemberWriter>
requires records::HasForm<T> && requires { records::form_of<T>.fields; }
void append_json_record(std::string& out, const T& record, std::size_t depth, std::string_view own_key = {},
                        const Writer& write_own = {}) {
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
    if (!own_key.empty() && each.key == own_key)
      write_own(out, depth + 1);
    else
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

template <class T>
requires records::HasForm<T> && requires { records::form_of<T>.fields; }
void append_json_value(std::string& out, const T& record, std::size_t depth) { append_json_record(out, record, depth); }

// An array written one element at a time, as a list's value at `depth`.
class JsonArrayText {
public:
  JsonArrayText(std::string& out, std::size_t depth) : out_(&out), depth_(depth) {}

  template <class T> void add(const T& value) {
    out_->push_back(empty_ ? '[' : ',');
    empty_ = false;
    append_break(*out_, depth_ + 1);
    append_json_value(*out_, value, depth_ + 1);
  }

  void close() {
    if (empty_) {
      *out_ += "[]";
      return;
    }
    append_break(*out_, depth_);
    out_->push_back(']');
  }

private:
  std::string* out_;
  std::size_t depth_;
  bool empty_ = true;
};

template <class T> void append_json_value(std::string& out, const std::optional<T>& value, std::size_t depth) {
  if (value)
    append_json_value(out, *value, depth);
  else
    out += "null";
}

template <class T> void append_json_value(std::string& out, const std::vector<T>& values, std::size_t depth) {
  JsonArrayText array(out, depth);
  for (const T& value : values)
    array.add(value);
  array.close();
}

} // namespace

std::string library_file_text(const records::JsonLibrary& file) {
  std::string out;
  // About 600 bytes a bookmark.
  out.reserve(4096 + file.bookmarks.size() * 640);
  append_json_value(out, file, 0);
  return out;
}

std::expected<std::uint32_t, ExportFailure> write_json_export(db::Connection& connection,
                                                              const ExportSelection& selection, values::UtcTime now,
                                                              const ExportSink& sink) {
  records::JsonLibrary file{.format = std::string(kLibraryFileFormat),
                            .version = kLibraryFileVersion,
                            .exported_at = values::format_timestamp(now),
                            .app_version = std::string(kAppVersion)};
  file.tags = TRY(db::query_rows(connection, "SELECT uid, name, created_at FROM tags ORDER BY name",
                                 [](const db::Row& row) -> std::expected<records::JsonTag, db::DbError> {
                                   return records::JsonTag{TRY(row.get<std::string>(0)), TRY(row.get<std::string>(1)),
                                                           TRY(row.get<std::string>(2))};
                                 }));
  file.collections = TRY(library::collections_for_export(connection));
  const TagNames tags = TRY(tag_names(connection));

  // A selection keeps the collections that hold its bookmarks, with their ancestors, and the tags
  // they carry; both stand before the bookmarks in the file.
  if (selection) {
    std::unordered_map<std::string_view, const records::JsonCollection*> by_uid;
    for (const auto& collection : file.collections)
      by_uid.emplace(collection.uid, &collection);
    std::set<std::string> kept_collections;
    std::set<std::string_view> kept_tags;
    TRY(for_each_export_row(
        connection, "b.id, c.uid", selection, Rows::all, [&](const db::Row& row) -> std::expected<void, db::DbError> {
          for (const std::string& name : tags_of(tags, TRY(row.get<std::int64_t>(0))))
            kept_tags.insert(name);
          // Up the parents; a missing parent or one reached before ends the walk.
          for (auto at = TRY(row.get<std::optional<std::string>>(1)); at && kept_collections.insert(*at).second;) {
            const auto found = by_uid.find(*at);
            if (found == by_uid.end())
              break;
            at = found->second->parent;
          }
          return {};
        }));
    by_uid.clear();
    std::erase_if(file.collections, [&](const auto& c) { return !kept_collections.contains(c.uid); });
    std::erase_if(file.tags, [&](const auto& t) { return !kept_tags.contains(t.name); });
  }

  // The bookmarks go out as they are read, each through the one record the rows take turns in,
  // into one reused text that the sink takes whenever it holds a part: every page of a growing
  // text is fresh memory, and the faults on fresh pages cost more than writing the text.
  std::string out;
  out.reserve(kExportPart + 64 * 1024);
  std::optional<IoError> not_written;
  const auto pass_on = [&](std::string& text) {
    if (!not_written)
      if (auto passed = sink(text); !passed)
        not_written = std::move(passed.error());
    text.clear();
  };
  std::expected<void, db::DbError> read;
  std::uint32_t written = 0;
  append_json_record(out, file, 0, "bookmarks", [&](std::string& text, std::size_t depth) {
    JsonArrayText array(text, depth);
    records::JsonBookmark b;
    read = for_each_export_row(connection, kJsonColumns, selection, Rows::all,
                               [&](const db::Row& row) -> std::expected<void, db::DbError> {
                                 if (not_written)
                                   return {};
                                 TRY(read_json_bookmark(row, tags, b));
                                 ++written;
                                 array.add(b);
                                 if (text.size() >= kExportPart)
                                   pass_on(text);
                                 return {};
                               });
    array.close();
  });
  TRY(read);
  out += '\n';
  pass_on(out);
  if (not_written)
    return std::unexpected(std::move(*not_written));
  return written;
}

std::expected<ExportText, db::DbError> export_json(db::Connection& connection, const ExportSelection& selection,
                                                   values::UtcTime now) {
  ExportText out;
  const auto count = write_json_export(connection, selection, now, [&](std::string_view part) {
    out.text += part;
    return std::expected<void, IoError>();
  });
  if (!count)
    return std::unexpected(std::get<db::DbError>(count.error()));
  out.count = *count;
  return out;
}

std::expected<ExportText, db::DbError> export_html(db::Connection& connection, const ExportSelection& selection) {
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
  // Collections whose parents loop are reached from no top-level one.
  for (const records::JsonCollection* collection : top)
    place_folder(tree, *collection, 1);
  for (const auto& collection : collections)
    place_folder(tree, collection, 1);

  const TagNames tags = TRY(tag_names(connection));
  std::string unfiled;
  std::uint32_t count = 0;
  TRY(for_each_export_row(connection, kHtmlColumns, selection, Rows::live,
                          [&](const db::Row& row) -> std::expected<void, db::DbError> {
                            ++count;
                            const auto collection = TRY(row.get<std::optional<std::string>>(h_collection));
                            const auto depth = collection ? tree.depths.find(*collection) : tree.depths.end();
                            if (depth == tree.depths.end())
                              return append_link(unfiled, row, tags, 1);
                            return append_link(tree.links[*collection], row, tags, depth->second + 1);
                          }));

  std::string out(kHtmlHeader);
  for (const records::JsonCollection* collection : top)
    append_folder(out, tree, *collection, 1);
  for (const auto& collection : collections)
    append_folder(out, tree, collection, 1);
  out += unfiled;
  out += "</DL><p>\n";
  return ExportText{std::move(out), count};
}

std::string csv_cell(std::string_view text, std::string_view separator) {
  std::string cell;
  append_csv_cell(cell, text, separator);
  return cell;
}

std::expected<ExportText, db::DbError> export_csv(db::Connection& connection, const ExportSelection& selection,
                                                  const records::CsvColumns& columns, std::string_view separator) {
  const std::vector<records::JsonCollection> collections = TRY(library::collections_for_export(connection));
  const std::map<std::string, std::string> paths = library::collection_path(collections);
  const TagNames tags = TRY(tag_names(connection));
  const std::string_view tag_joint = separator == "," ? "; " : ", ";

  std::string out = "\xEF\xBB\xBF";
  const auto cell = [&](std::string_view text, bool first = false) {
    if (!first)
      out += separator;
    append_csv_cell(out, text, separator);
  };
  cell(columns.title, true);
  for (const std::string* title : {&columns.url, &columns.domain, &columns.collection, &columns.tags, &columns.notes,
                                   &columns.favorite, &columns.inbox, &columns.saved})
    cell(*title);
  out += "\r\n";
  std::uint32_t count = 0;
  std::string joined;
  TRY(for_each_export_row(
      connection, "b.id, b.title, b.url, b.domain, c.uid, b.notes, b.is_favorite, b.triaged_at IS NULL, b.created_at",
      selection, Rows::live, [&](const db::Row& row) -> std::expected<void, db::DbError> {
        ++count;
        cell(TRY(row.get<std::string>(1)), true);
        cell(TRY(row.get<std::string>(2)));
        cell(TRY(row.get<std::string>(3)));
        const auto collection = TRY(row.get<std::optional<std::string>>(4));
        const auto path = collection ? paths.find(*collection) : paths.end();
        cell(path == paths.end() ? std::string_view() : std::string_view(path->second));
        joined.clear();
        for (const std::string& name : tags_of(tags, TRY(row.get<std::int64_t>(0)))) {
          if (!joined.empty())
            joined += tag_joint;
          joined += name;
        }
        cell(joined);
        cell(TRY(row.get<std::optional<std::string>>(5)).value_or(""));
        // Digits, dashes, a blank and a colon only: nothing a spreadsheet would run.
        out += separator;
        out += TRY(row.get<std::int64_t>(6)) != 0 ? "1" : "0";
        out += separator;
        out += TRY(row.get<std::int64_t>(7)) != 0 ? "1" : "0";
        out += separator;
        out += local_minutes(TRY(row.get<std::string>(8)));
        out += "\r\n";
        return {};
      }));
  return ExportText{std::move(out), count};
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
