// Turning one row of the bookmark column list (db::kBookmarkColumns) into a Bookmark.
// Used by the thread that holds the connection the row came from.
#pragma once

#include "db/error.hpp"
#include "records/library.hpp"

#include <expected>

namespace tessalytack::db {
class Row;
}

namespace tessalytack::records {

// The bookmark without its tags; an empty collation key text gives an absent key. Fails with the
// first column that does not read.
[[nodiscard]] std::expected<Bookmark, db::DbError> bookmark_from_row(const db::Row& row);

// The same, written into a bookmark that already has its place (every field but the tags is set),
// for lists of many: a record this large costs more to move into a list than to fill there.
[[nodiscard]] std::expected<void, db::DbError> read_bookmark_row(const db::Row& row, Bookmark& b);

} // namespace tessalytack::records
