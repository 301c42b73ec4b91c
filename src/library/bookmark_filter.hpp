// The SQL of a bookmark query: the view's condition, its filters and search words, as a
// statement fragment with its positional parameters. Pure: touches no database. Any thread.
#pragma once

#include "db/value.hpp"
#include "records/library.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

enum class BookmarkView { library, trash, reading };

// The trash wins over the reading list when a query asks for both.
[[nodiscard]] BookmarkView view_of(const records::BookmarkQuery& query);

struct BookmarkFilter {
  // What follows "FROM bookmarks b", starting with " WHERE".
  std::string condition;
  // The view's time column, which the time sorts and the cursor's `at` use.
  std::string_view sort_column;
  // The values of the condition's "?" in order.
  std::vector<db::Value> parameters;
};

[[nodiscard]] BookmarkFilter bookmark_filter_sql(const records::BookmarkQuery& query);

// The full-text match text of the long words (three characters or more) of a search, each one a
// quoted FTS5 string with ё written as е; empty when the search has no long word.
[[nodiscard]] std::string search_match_text(std::string_view search);

} // namespace tessalytack::library
