/*
 * Loads bookmark rows and attaches their tags, with the list sizes known beforehand used to avoid
 * regrowing. Tags come from tag_links(), which reads links and tag names separately and joins them
 * in memory. tags_of_bookmarks() then hands each name to its bookmark through a map from id to
 * position.
 */
#include "library/bookmarks/bookmark_reads.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "records/bookmark_row.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tessalytack::library {

namespace {

std::vector<std::int64_t> ids_of(std::span<const records::Bookmark> bookmarks) {
  std::vector<std::int64_t> ids;
  ids.reserve(bookmarks.size());
  for (const auto& bookmark : bookmarks)
    ids.push_back(bookmark.id);
  return ids;
}

} // namespace

std::expected<records::Bookmark, db::DbError> bookmark_by_id(db::Connection& connection, std::int64_t id) {
  static const std::string sql = fmt::format("SELECT {} FROM bookmarks WHERE id = ?1", db::kBookmarkColumns);
  records::Bookmark bookmark = TRY(db::query_row(connection, sql, records::bookmark_from_row, id));
  TRY(tags_of_bookmarks(connection, std::span(&bookmark, 1)));
  return bookmark;
}

std::expected<std::vector<records::Bookmark>, db::DbError> bookmarks_by_ids(db::Connection& connection,
                                                                            std::span<const std::int64_t> ids) {
  // One JSON array in a single parameter keeps the statement text the same for any number of ids,
  // so one cached statement serves them all. The rows need not come back in the order of the ids.
  static const std::string sql =
      fmt::format("SELECT {} FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1))", db::kBookmarkColumns);
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(statement->bind_all(values::ids_to_json(ids)));
  // IN gives a row once however often its id is listed, so the number of ids is an upper bound for
  // the rows.
  std::vector<records::Bookmark> bookmarks = TRY(collect_bookmarks(*statement, ids.size()));
  TRY(tags_of_bookmarks(connection, bookmarks));
  return bookmarks;
}

std::expected<std::vector<records::Bookmark>, db::DbError> collect_bookmarks(db::Statement& statement,
                                                                             std::size_t expected) {
  std::vector<records::Bookmark> bookmarks;
  // A bookmark record is large: growing the list step by step would move every one of them
  // several times over.
  bookmarks.reserve(expected);
  // Each row is read straight into its place in the list, without a temporary record to move. If a
  // read fails, the half-filled record goes away with the whole list.
  while (TRY(statement.step()))
    TRY(records::read_bookmark_row(statement.row(), bookmarks.emplace_back()));
  return bookmarks;
}

std::expected<std::vector<TagLink>, db::DbError> tag_links(db::Connection& connection,
                                                           std::span<const std::int64_t> ids) {
  // The links first and the names of their tags once each: a join looks a tag up again for
  // every link, and ten thousand bookmarks carry tens of thousands of links among a few tags.
  struct Link {
    std::int64_t bookmark_id;
    std::int64_t tag_id;
  };
  // The order by bookmark and then tag id carries through to the result, as the later steps walk
  // this list from front to back.
  const std::vector<Link> links = TRY(db::query_rows(
      connection,
      "SELECT bookmark_id, tag_id FROM bookmark_tags WHERE bookmark_id IN (SELECT value FROM json_each(?1))\n"
      "         ORDER BY bookmark_id, tag_id",
      [](const db::Row& row) -> std::expected<Link, db::DbError> {
        return Link{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1))};
      },
      values::ids_to_json(ids)));
  if (links.empty())
    return std::vector<TagLink>{};
  std::vector<std::int64_t> tag_ids;
  tag_ids.reserve(links.size());
  for (const Link& link : links)
    tag_ids.push_back(link.tag_id);
  // unique() only drops equal neighbours, so the sort must come first: 5, 2, 5, 2 becomes 2, 2, 5,
  // 5 and then 2, 5.
  std::ranges::sort(tag_ids);
  tag_ids.erase(std::ranges::unique(tag_ids).begin(), tag_ids.end());
  std::unordered_map<std::int64_t, std::string> names;
  names.reserve(tag_ids.size());
  db::CachedStatement statement =
      TRY(connection.prepare_cached("SELECT id, name FROM tags WHERE id IN (SELECT value FROM json_each(?1))"));
  TRY(statement->bind_all(values::ids_to_json(tag_ids)));
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    names.emplace(TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1)));
  }
  std::vector<TagLink> named;
  named.reserve(links.size());
  // A link whose tag has no row names nothing, as a join would leave it out.
  for (const Link& link : links)
    if (const auto found = names.find(link.tag_id); found != names.end())
      named.push_back(TagLink{link.bookmark_id, link.tag_id, found->second});
  return named;
}

std::expected<void, db::DbError> tags_of_bookmarks(db::Connection& connection, std::span<records::Bookmark> bookmarks) {
  if (bookmarks.empty())
    return {};
  std::vector<TagLink> links = TRY(tag_links(connection, ids_of(bookmarks)));
  std::unordered_map<std::int64_t, std::size_t> position;
  position.reserve(bookmarks.size());
  for (std::size_t i = 0; i < bookmarks.size(); ++i) {
    // Sets an empty list, so that a bookmark without links ends up with no tags instead of an
    // unset field, and tags from an earlier read are cleared.
    bookmarks[i].tags.emplace();
    // emplace() keeps the first entry for an id. For bookmarks 4, 9, 4 the map holds 4 at 0 and 9
    // at 1; the links of 4 all go to place 0, and the last loop copies them to place 2.
    position.emplace(bookmarks[i].id, i);
  }
  // Each link has one target, so its name can be moved; copies for repeated bookmarks are made
  // only once the first list is complete.
  for (auto& link : links)
    if (const auto found = position.find(link.bookmark_id); found != position.end())
      bookmarks[found->second].tags->push_back(std::move(link.name));
  // A bookmark listed twice gets the tags of its first place.
  for (std::size_t i = 0; i < bookmarks.size(); ++i)
    if (const std::size_t first = position.at(bookmarks[i].id); first != i)
      bookmarks[i].tags = bookmarks[first].tags;
  return {};
}

} // namespace tessalytack::library
