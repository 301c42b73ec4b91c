/*
 * Loads bookmark rows and then fills in their tags with a second query over all of them together.
 * Reads by one id, by many ids and from a caller's statement share the row mapping. Only
 * collect_bookmarks() leaves the tags to its caller, which can trim the rows first.
 */
#include "library/bookmark_reads.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "records/bookmark_row.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>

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
  // A span over the single record lets it take the same path as a list.
  TRY(tags_of_bookmarks(connection, std::span(&bookmark, 1)));
  return bookmark;
}

std::expected<std::vector<records::Bookmark>, db::DbError> bookmarks_by_ids(db::Connection& connection,
                                                                            std::span<const std::int64_t> ids) {
  // The ids travel as one JSON array in one parameter, so the text, and with it the cached
  // statement, is the same for any number of ids. Rows come in no promised order, and an id
  // without a row is simply absent.
  static const std::string sql =
      fmt::format("SELECT {} FROM bookmarks WHERE id IN (SELECT value FROM json_each(?1))", db::kBookmarkColumns);
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(statement->bind_all(values::ids_to_json(ids)));
  std::vector<records::Bookmark> bookmarks = TRY(collect_bookmarks(*statement));
  TRY(tags_of_bookmarks(connection, bookmarks));
  return bookmarks;
}

// Expects the statement to have its parameters bound and its columns in the order of
// db::kBookmarkColumns. The first failing row ends the read, and the rows before it are discarded.
std::expected<std::vector<records::Bookmark>, db::DbError> collect_bookmarks(db::Statement& statement) {
  std::vector<records::Bookmark> bookmarks;
  while (TRY(statement.step()))
    bookmarks.push_back(TRY(records::bookmark_from_row(statement.row())));
  return bookmarks;
}

std::expected<void, db::DbError> tags_of_bookmarks(db::Connection& connection, std::span<records::Bookmark> bookmarks) {
  if (bookmarks.empty())
    return {};
  struct Link {
    std::int64_t bookmark_id;
    std::string name;
  };
  // Sorting by tag id within a bookmark gives its tags a stable order, which the grouping below
  // keeps.
  const auto links = TRY(db::query_rows(
      connection,
      "SELECT bt.bookmark_id, t.name FROM bookmark_tags bt JOIN tags t ON t.id = bt.tag_id\n"
      "         WHERE bt.bookmark_id IN (SELECT value FROM json_each(?1))\n"
      "         ORDER BY bt.bookmark_id, bt.tag_id",
      [](const db::Row& row) -> std::expected<Link, db::DbError> {
        return Link{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
      },
      values::ids_to_json(ids_of(bookmarks))));
  std::unordered_map<std::int64_t, std::vector<std::string>> by_bookmark;
  for (const auto& link : links)
    by_bookmark[link.bookmark_id].push_back(link.name);
  for (auto& bookmark : bookmarks) {
    auto found = by_bookmark.find(bookmark.id);
    // Assigned even when no link was found, so old tags never linger. The list is copied, not
    // moved, so a bookmark present twice gets its tags both times.
    bookmark.tags = found == by_bookmark.end() ? std::vector<std::string>{} : found->second;
  }
  return {};
}

} // namespace tessalytack::library
