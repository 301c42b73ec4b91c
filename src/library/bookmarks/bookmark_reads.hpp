// Reading whole bookmarks with their tags: one bookmark by id, many by ids, and the tags of
// bookmarks already read. Trashed bookmarks read like live ones.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tessalytack::library {

// Fails with the no-row error when the id has no row.
[[nodiscard]] std::expected<records::Bookmark, db::DbError> bookmark_by_id(db::Connection& connection, std::int64_t id);

// The bookmarks that exist among the ids, each once, in no particular order: callers match them
// to their ids by `id`.
[[nodiscard]] std::expected<std::vector<records::Bookmark>, db::DbError>
bookmarks_by_ids(db::Connection& connection, std::span<const std::int64_t> ids);

// Every row of a statement that selects the bookmark column list, mapped in row order; room for
// `expected` rows is made at once.
[[nodiscard]] std::expected<std::vector<records::Bookmark>, db::DbError> collect_bookmarks(db::Statement& statement,
                                                                                           std::size_t expected = 0);

struct TagLink {
  std::int64_t bookmark_id = 0;
  std::int64_t tag_id = 0;
  std::string name;
};

// The tag names of the bookmarks among the ids, by bookmark id and then in the order the tags
// were first made in the library, with one statement for all of them.
[[nodiscard]] std::expected<std::vector<TagLink>, db::DbError> tag_links(db::Connection& connection,
                                                                         std::span<const std::int64_t> ids);

// Sets each bookmark's tags, in the order the tags were first made in the library, with one
// statement for all of them.
[[nodiscard]] std::expected<void, db::DbError> tags_of_bookmarks(db::Connection& connection,
                                                                 std::span<records::Bookmark> bookmarks);

} // namespace tessalytack::library
