/*
 * Turns tag names into ids and writes the links between bookmarks and tags. The set and add
 * functions pass each name through tag_name_form first, so spellings that differ in case meet in
 * one row, and a name with no form is skipped without an error. The batch functions share a TagIds
 * and send their links through insert_tag_links. None of this opens a transaction, so a failure
 * part-way leaves the earlier statements' work for the caller to roll back.
 */
#include "library/bookmarks/bookmark_tags.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "lists/clean_line.hpp"
#include "values/id_text.hpp"
#include "values/uid.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessalytack::library {

std::optional<std::string> tag_name_form(std::string_view name) {
  // The root locale's string mapping applies the context rules (final sigma) that a
  // character-by-character lower case would miss.
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // Root rules do not depend on the machine's language: TITLE becomes title everywhere, where
  // Turkish rules would give a dotless ı and so a second tag for the same word.
  text.toLower(icu::Locale::getRoot());
  std::string lower;
  text.toUTF8String(lower);
  return lists::clean_line(lower, std::nullopt);
}

std::expected<std::int64_t, db::DbError> get_or_create_tag(db::Connection& connection, std::string_view name,
                                                           std::string_view created_at) {
  TRY(db::execute(connection,
                  "INSERT INTO tags (uid, name, created_at) VALUES (?1, ?2, ?3) ON CONFLICT(name) DO NOTHING",
                  values::new_uid(), name, created_at));
  // Read back by name because a skipped insert leaves last_insert_rowid at some earlier row; the
  // same select serves a new tag and one already there.
  return db::query_value<std::int64_t>(connection, "SELECT id FROM tags WHERE name = ?1", name);
}

std::expected<std::optional<std::int64_t>, db::DbError>
TagIds::id_of(db::Connection& connection, const std::string& given, std::string_view created_at) {
  // The key is the name as given, so "News" and "news" take two entries with the same id. A name
  // that is no tag is remembered as none. After a rollback the object must go too, as it would
  // keep answering ids of tags that no longer exist.
  auto known = ids_.find(given);
  if (known == ids_.end()) {
    std::optional<std::int64_t> id;
    if (const auto name = tag_name_form(given))
      id = TRY(get_or_create_tag(connection, *name, created_at));
    known = ids_.emplace(given, id).first;
  }
  return known->second;
}

std::expected<void, db::DbError> set_bookmark_tags(db::Connection& connection, std::int64_t bookmark_id,
                                                   std::span<const std::string> names, std::string_view created_at) {
  std::vector<std::int64_t> tag_ids;
  for (const auto& given : names)
    if (const auto name = tag_name_form(given))
      tag_ids.push_back(TRY(get_or_create_tag(connection, *name, created_at)));
  const std::string ids = values::ids_to_json(tag_ids);
  // Two spellings of one tag put its id in the list twice, which neither statement minds. Links
  // still wanted are not deleted and remade: the insert meets them as conflicts.
  TRY(db::execute(
      connection,
      "DELETE FROM bookmark_tags WHERE bookmark_id = ?1 AND tag_id NOT IN (SELECT value FROM json_each(?2))",
      bookmark_id, ids));
  // Without WHERE true, SQLite's parser would take the ON after the FROM clause for a join
  // condition instead of the start of ON CONFLICT.
  TRY(db::execute(connection,
                  "INSERT INTO bookmark_tags (bookmark_id, tag_id) SELECT ?1, value FROM json_each(?2) WHERE true\n"
                  "         ON CONFLICT DO NOTHING",
                  bookmark_id, ids));
  return {};
}

std::expected<void, db::DbError> set_tags_of_bookmarks(db::Connection& connection,
                                                       std::span<const BookmarkTagNames> bookmarks,
                                                       std::string_view created_at) {
  if (bookmarks.empty())
    return {};
  TagIds tag_ids;
  std::string bookmark_ids = "[";
  // The links wanted, to insert and as "bookmark tag" texts to keep: a row value IN a list is
  // tested against every element, a single value by an index.
  std::vector<TagLinkIds> links;
  // The space keeps the pairs apart: bookmark 1 with tag 23 and bookmark 12 with tag 3 would both
  // read 123 without it.
  std::string kept = "[";
  for (const auto& bookmark : bookmarks) {
    // Listed before its names are looked at, so a bookmark with no usable name still loses its
    // links.
    fmt::format_to(std::back_inserter(bookmark_ids), "{}{}", bookmark_ids.size() > 1 ? "," : "", bookmark.bookmark_id);
    for (const auto& given : bookmark.names) {
      const auto id = TRY(tag_ids.id_of(connection, given, created_at));
      if (!id)
        continue;
      // Written before the link is pushed: the first text must find `links` empty to take no
      // comma.
      fmt::format_to(std::back_inserter(kept), "{}\"{} {}\"", links.empty() ? "" : ",", bookmark.bookmark_id, *id);
      links.push_back({bookmark.bookmark_id, *id});
    }
  }
  bookmark_ids += ']';
  kept += ']';
  TRY(db::execute(connection,
                  "DELETE FROM bookmark_tags WHERE bookmark_id IN (SELECT value FROM json_each(?1))\n"
                  "         AND bookmark_id || ' ' || tag_id NOT IN (SELECT value FROM json_each(?2))",
                  bookmark_ids, kept));
  TRY(insert_tag_links(connection, links));
  return {};
}

std::expected<void, db::DbError> add_tags_to_bookmark(db::Connection& connection, std::int64_t bookmark_id,
                                                      std::span<const std::string> names, std::string_view created_at) {
  for (const auto& given : names) {
    const auto name = tag_name_form(given);
    if (!name)
      continue;
    const std::int64_t tag_id = TRY(get_or_create_tag(connection, *name, created_at));
    TRY(db::execute(connection,
                    "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES (?1, ?2) ON CONFLICT DO NOTHING",
                    bookmark_id, tag_id));
  }
  return {};
}

namespace {

// Links go in by statements of this many, each pair bound as two integers: taking the pairs out
// of one JSON text instead cost three times the inserts themselves. What is left over goes in by
// halves (32, 16, … 1), so that seven statement shapes serve any count and stay prepared.
constexpr std::size_t kLinksPerStatement = 64;

// Link i takes parameters 2i+1 and 2i+2, so two links give "(?1, ?2), (?3, ?4)". The binding in
// insert_tag_links counts the same way and has to change with it.
std::string insert_links_sql(std::size_t links) {
  std::string sql = "INSERT INTO bookmark_tags (bookmark_id, tag_id) VALUES ";
  for (std::size_t i = 0; i < links; ++i)
    fmt::format_to(std::back_inserter(sql), "{}(?{}, ?{})", i == 0 ? "" : ", ", 2 * i + 1, 2 * i + 2);
  // RETURNING names only the rows the insert made, not those the conflict clause passed over.
  sql += " ON CONFLICT DO NOTHING RETURNING bookmark_id";
  return sql;
}

} // namespace

std::expected<std::unordered_set<std::int64_t>, db::DbError> insert_tag_links(db::Connection& connection,
                                                                              std::span<const TagLinkIds> links) {
  std::unordered_set<std::int64_t> made;
  for (std::size_t start = 0, count = 0; start < links.size(); start += count) {
    // 100 links go in as 64, 32 and 4; 200 as 64, 64, 64 and 8. At least one link is left inside
    // the loop, so `count` is never 0 and the loop moves on.
    count = std::min(kLinksPerStatement, std::bit_floor(links.size() - start));
    db::CachedStatement statement = TRY(connection.prepare_cached(insert_links_sql(count)));
    for (std::size_t i = 0; i < count; ++i) {
      TRY(statement->bind(static_cast<int>(2 * i + 1), links[start + i].bookmark_id));
      TRY(statement->bind(static_cast<int>(2 * i + 2), links[start + i].tag_id));
    }
    while (TRY(statement->step()))
      made.insert(TRY(statement->row().get<std::int64_t>(0)));
  }
  return made;
}

std::expected<std::vector<std::int64_t>, db::DbError> add_tags_to_bookmarks(db::Connection& connection,
                                                                            std::span<const BookmarkTagNames> bookmarks,
                                                                            std::string_view created_at,
                                                                            TagIds& tag_ids) {
  std::vector<TagLinkIds> links;
  for (const auto& bookmark : bookmarks)
    for (const auto& given : bookmark.names)
      if (const auto id = TRY(tag_ids.id_of(connection, given, created_at)))
        links.push_back({bookmark.bookmark_id, *id});
  std::unordered_set<std::int64_t> made = TRY(insert_tag_links(connection, links));
  std::vector<std::int64_t> gained;
  // The erase both tests and uses up the id: with bookmarks 7, 9, 7 given and only 7 in `made`,
  // the first 7 is answered, 9 is not, and the second 7 finds nothing left.
  for (const auto& bookmark : bookmarks)
    if (made.erase(bookmark.bookmark_id) > 0)
      gained.push_back(bookmark.bookmark_id);
  return gained;
}

} // namespace tessalytack::library
