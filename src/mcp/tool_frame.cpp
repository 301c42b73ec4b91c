/*
 * Holds what the tools share: wrapping an outcome with the access level, shaping bookmarks,
 * collections and tags as JSON, and finding a collection by id or name. Collection names are
 * fetched for a whole set of bookmarks at once and passed to the summary builder as a map, so
 * shaping a bookmark needs no query. Titles, names, notes and similar texts are cut to fixed
 * limits on the way into an answer. The character helpers at the end walk UTF-8 by code point, so
 * a cut does not split a well-formed character.
 */
#include "mcp/tool_frame.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/collections/collections.hpp"
#include "mcp/library_failure.hpp"
#include "mcp_tools/answer_text.hpp"
#include "values/fold.hpp"
#include "values/id_text.hpp"
#include "values/white_space.hpp"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace tessalytack::mcp {
namespace {

using mcp_tools::cut_text;

ToolJson optional_text(const std::optional<std::string>& text, std::size_t limit) {
  return text ? ToolJson(cut_text(*text, limit)) : ToolJson(nullptr);
}

template <class T> ToolJson optional_value(const std::optional<T>& value) {
  return value ? ToolJson(*value) : ToolJson(nullptr);
}

// Walks the text one character at a time; stops when `each` answers false.
template <class Each> void each_character(std::string_view text, Each each) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves `i` past one code point. Ill-formed bytes give a negative `c`, which is not looked at,
    // so each ill-formed stretch it steps over counts as one character and the walk goes on.
    U8_NEXT(bytes, i, length, c);
    // `each` is given the byte offset just after the character, which is where a cut may fall.
    if (!each(static_cast<std::size_t>(i)))
      return;
  }
}

} // namespace

ToolJson tool_answer(records::Access access, const ToolOutcome& outcome) {
  // `ok` is true for errors and refusals as well; whether the tool succeeded shows in the presence
  // of `result` or `error`.
  ToolJson answer{{"access", records::access_word(access)}, {"ok", true}};
  if (const auto* value = std::get_if<ToolValue>(&outcome))
    answer["result"] = value->value;
  else if (const auto* failed = std::get_if<ToolError>(&outcome))
    answer["error"] = failed->text;
  else
    answer["error"] = std::get<ToolRefusal>(outcome).text;
  return answer;
}

std::expected<CollectionNames, db::DbError> names_of_collections(db::Connection& connection,
                                                                 std::span<const records::Bookmark> bookmarks) {
  std::vector<std::int64_t> ids;
  for (const records::Bookmark& bookmark : bookmarks)
    if (bookmark.collection_id)
      ids.push_back(*bookmark.collection_id);
  CollectionNames names;
  // Without any collection the empty map is already the answer, and the query is spared.
  if (ids.empty())
    return names;
  // std::unique drops only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  using Named = std::pair<std::int64_t, std::string>;
  // The ids travel as one JSON array in a single bound parameter, so the statement is the same for
  // any number of them. An id without a row is simply missing from the map.
  const std::vector<Named> rows = TRY(db::query_rows(
      connection, "SELECT id, name FROM collections WHERE id IN (SELECT value FROM json_each(?1))",
      [](const db::Row& row) -> std::expected<Named, db::DbError> {
        return Named{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      },
      values::ids_to_json(ids)));
  names.reserve(rows.size());
  for (const auto& [id, name] : rows)
    names.emplace(id, name);
  return names;
}

ToolJson bookmark_summary(const records::Bookmark& bookmark, const CollectionNames& names) {
  // Stays null for a bookmark without a collection and also for an id the map lacks; in the second
  // case `collection_id` still carries the id.
  ToolJson collection = nullptr;
  if (bookmark.collection_id)
    if (const auto found = names.find(*bookmark.collection_id); found != names.end())
      collection = cut_text(found->second, 100);
  // Made an array at once, because a default JSON value is null and a bookmark without tags should
  // still give a list.
  ToolJson tags = ToolJson::array();
  if (bookmark.tags)
    for (std::size_t i = 0; i < bookmark.tags->size() && i < 20; ++i)
      tags.push_back(cut_text((*bookmark.tags)[i], 60));
  // Three flags come from timestamps: `in_reading` and `read` are true once their time is set,
  // `inbox` as long as `triaged_at` is not.
  return ToolJson{
      {"collection", std::move(collection)},
      {"collection_id", optional_value(bookmark.collection_id)},
      {"favorite", bookmark.is_favorite},
      {"id", bookmark.id},
      {"in_reading", bookmark.reading_at.has_value()},
      {"inbox", !bookmark.triaged_at.has_value()},
      {"read", bookmark.read_at.has_value()},
      {"saved_at", bookmark.created_at},
      {"site", cut_text(bookmark.domain, 100)},
      {"tags", std::move(tags)},
      {"title", cut_text(bookmark.title, 300)},
      {"url", cut_text(bookmark.url, 2048)},
  };
}

ToolJson bookmark_detail(const records::Bookmark& bookmark, const CollectionNames& names) {
  ToolJson detail = bookmark_summary(bookmark, names);
  // An absent text goes out as null, so the key is there either way.
  detail["description"] = optional_text(bookmark.description, 1000);
  detail["notes"] = optional_text(bookmark.notes, 4000);
  detail["updated_at"] = bookmark.updated_at;
  return detail;
}

ToolJson collection_item(const records::Collection& collection) {
  return ToolJson{{"bookmarks", collection.count.value_or(0)},
                  {"id", collection.id},
                  {"name", cut_text(collection.name, 100)},
                  {"parent_id", optional_value(collection.parent_id)}};
}

ToolJson tag_item(const records::TagCount& tag) {
  return ToolJson{{"bookmarks", tag.count.value_or(0)}, {"name", cut_text(tag.name, 300)}};
}

// Gives no id when neither an id nor a non-blank name was asked for, the id of the row found, or a
// text for the assistant. The id goes before the name: with both given the name is ignored, even
// if the id matches nothing.
std::expected<std::optional<std::int64_t>, std::string>
find_collection(db::Connection& connection, const std::optional<std::string>& name, std::optional<std::int64_t> id) {
  const std::string_view trimmed = name ? values::trim_white_space(*name) : std::string_view();
  if (!id && trimmed.empty())
    return std::nullopt;
  const auto rows = library::list_collections(connection);
  if (!rows)
    return std::unexpected(library_failure_text(rows.error()));
  if (id) {
    for (const records::Collection& row : *rows)
      if (row.id == *id)
        return row.id;
    return std::unexpected(fmt::format("Tessaly Tack has no collection with id {}; list_collections lists them.", *id));
  }
  // Both sides are folded the same way before they are compared. If two collections have the same
  // folded name, the first in list order is taken.
  const std::string wanted = values::folded(trimmed);
  for (const records::Collection& row : *rows)
    if (values::folded(row.name) == wanted)
      return row.id;
  return std::unexpected(fmt::format("Tessaly Tack has no collection named «{}»; give its collection_id from "
                                     "list_collections.",
                                     cut_text(trimmed, 100)));
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  std::size_t end = 0;
  // Needed because the walk takes a character before it compares, so a count of 0 would otherwise
  // return one.
  if (count == 0)
    return {};
  // `end` follows the last character taken. For "añb" and a count of 2 it becomes 1, then 3, the
  // walk stops, and the result is the three bytes of "añ".
  each_character(text, [&](std::size_t next) {
    end = next;
    return ++seen < count;
  });
  return std::string(text.substr(0, end));
}

// Counts code points: "añ" is 2, although it takes three bytes, and a letter followed by a
// combining mark is 2 as well.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  each_character(text, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

std::string lower_case(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result the same whatever language the system runs in; under Turkish
  // rules "I" would become a dotless "ı" and names would stop matching.
  unicode.toLower(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

} // namespace tessalytack::mcp
