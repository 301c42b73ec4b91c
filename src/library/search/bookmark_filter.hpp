// The SQL of a bookmark query: the view's condition, its filters and search words, as a
// statement fragment with its positional parameters. Pure: touches no database. Any thread.
#pragma once

#include "db/connection.hpp"
#include "db/id_set.hpp"
#include "db/value.hpp"
#include "records/library.hpp"

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessalytack::library {

enum class BookmarkView { library, trash, reading };

// The trash wins over the reading list when a query asks for both.
[[nodiscard]] BookmarkView view_of(const records::BookmarkQuery& query);

// The long words of a search, matched ahead by the caller: the condition then tests these ids
// instead of running the full-text match itself.
struct MatchedIds {
  const db::IdSet* set = nullptr;
  // Listed in the statement (json_each), so the planner starts from the ids and reads only their
  // rows: right for few. Otherwise tested row by row as a bound set while an index walks the
  // view in page order, which stops as soon as the page is full: right for many.
  bool listed = false;
  // The set holds the matches of the short words too, so the condition leaves them out.
  bool short_words = false;
};

struct BookmarkFilter {
  // What follows "FROM bookmarks b", starting with " WHERE".
  std::string condition;
  // The view's time column, which the time sorts and the cursor's `at` use.
  std::string_view sort_column;
  // The values of the condition's "?" in order.
  std::vector<db::Value> parameters;
  // The 1-based place among `parameters` that takes the bound id set (a Null stands there), or 0.
  int id_set_parameter = 0;
  // Nothing but the view's own condition: no filter or search word narrows it.
  bool view_only = false;
};

// With `matched`, the long words are tested against those ids rather than matched again.
[[nodiscard]] BookmarkFilter bookmark_filter_sql(const records::BookmarkQuery& query,
                                                 const MatchedIds* matched = nullptr);

// Whether the search has words of one or two characters, which only a scan can match.
[[nodiscard]] bool search_has_short_words(std::string_view search);

// The distinct words of one or two characters of a search, in their order, without control
// characters; at most the number that the statement's clauses take.
[[nodiscard]] std::vector<std::string> search_short_words(std::string_view search);

// The distinct long words (three characters or more) of a search in their order, each one a
// quoted FTS5 string with ё written as е; empty when the search has no long word.
[[nodiscard]] std::vector<std::string> search_match_words(std::string_view search);

// Whether the search holds a word longer than every text the library indexes, so that it matches
// nothing. Such a word is answered from the texts' lengths, without the full-text match, whose
// cost grows faster than the word. Library connection.
[[nodiscard]] std::expected<bool, db::DbError> search_cannot_match(db::Connection& connection, std::string_view search);

// Those strings joined into one full-text match text that all of them must match.
[[nodiscard]] std::string search_match_text(std::span<const std::string> strings);

} // namespace tessalytack::library
