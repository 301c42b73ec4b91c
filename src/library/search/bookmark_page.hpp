// Answering a bookmark query one page at a time. Pages are cut by key, never by offset: each
// page ends with a cursor holding its last row's sort values, and the next page starts strictly
// after them, so every page costs the same and stays right while rows come and go before it.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"
#include "records/library.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

namespace tessalytack::library {

inline constexpr std::uint32_t kDefaultPageSize = 100;
inline constexpr std::uint32_t kMaxPageSize = 1000;

// The asked-for size held between 1 and kMaxPageSize; kDefaultPageSize when none is asked for.
[[nodiscard]] std::uint32_t page_size(std::optional<std::uint32_t> limit);

// The first page (no `after`) also carries the total and the `since` counts.
[[nodiscard]] std::expected<records::Page, db::DbError> bookmark_page(db::Connection& connection,
                                                                      const records::BookmarkQuery& query);

// Every id of the query's view and filters in page order; `after`, `limit` and `since` are ignored.
[[nodiscard]] std::expected<std::vector<std::int64_t>, db::DbError>
bookmark_page_ids(db::Connection& connection, const records::BookmarkQuery& query);

// Cuts the rows to `limit` and answers the cursor after the last one kept, when rows were cut.
[[nodiscard]] std::optional<records::PageCursor>
page_next_cursor(std::vector<records::Bookmark>& rows, std::size_t limit, const records::BookmarkQuery& query);

} // namespace tessalytack::library
