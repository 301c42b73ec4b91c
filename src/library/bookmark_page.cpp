/*
 * Reads bookmarks in a fixed order, either one page at a time or as the full list of ids. A query
 * first gets its sort, then its keys are made ready, then the filter yields a condition whose
 * parameters must stay in the order of the question marks in the final text. A first page also
 * counts the rows; a later one instead narrows the condition to what follows its cursor. Each page
 * asks for one row too many, and page_next_cursor() turns that surplus into the next cursor before
 * the tags are read.
 */
#include "library/bookmark_page.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmark_filter.hpp"
#include "library/bookmark_reads.hpp"
#include "sorting/sort_keys.hpp"
#include "sorting/sort_settings.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tessalytack::library {

namespace {

using records::BookmarkQuery;
using records::BookmarkSort;

// The trash and the reading list ignore the sort the query asks for and are read newest first.
BookmarkSort effective_sort(const BookmarkQuery& query) {
  if (view_of(query) != BookmarkView::library)
    return BookmarkSort::newest;
  return query.sort.value_or(BookmarkSort::newest);
}

// Meant for the two key sorts: anything but title answers the site column, so callers check
// is_key_sort() or have ruled out the time sorts.
std::string_view key_column(BookmarkSort sort) { return sort == BookmarkSort::title ? "b.title_key" : "b.site_key"; }

bool is_key_sort(BookmarkSort sort) { return sort == BookmarkSort::title || sort == BookmarkSort::site; }

// Rows without a key come first in the key sorts, newest first among themselves.
std::string order_text(BookmarkSort sort, std::string_view sort_column) {
  // The id ends each order as a tie-breaker, so that a cursor marks exactly one place. In the key
  // sorts it is SQLite's rule that NULL sorts before any value that puts the keyless rows first.
  switch (sort) {
  case BookmarkSort::newest:
    return fmt::format("{} DESC, b.id DESC", sort_column);
  case BookmarkSort::oldest:
    return fmt::format("{}, b.id", sort_column);
  case BookmarkSort::title:
  case BookmarkSort::site:
    break;
  }
  return fmt::format("{}, b.created_at DESC, b.id DESC", key_column(sort));
}

// Rows strictly after the cursor in the order of order_text.
void append_key_condition(BookmarkSort sort, const records::PageCursor& after, BookmarkFilter& filter) {
  if (!is_key_sort(sort)) {
    // A row value compares its first column, then the second on a tie. Newest first, with a cursor
    // at time T and id 7, a row at T with id 6 follows, while ids 7 and 8 at T were already given.
    filter.condition +=
        fmt::format(" AND ({}, b.id) {} (?, ?)", filter.sort_column, sort == BookmarkSort::oldest ? ">" : "<");
  } else if (after.key) {
    // A key that is not hexadecimal unhexes to NULL, which matches nothing: an empty page.
    const std::string_view k = key_column(sort);
    // Rows with the cursor's own key follow only if they are older, or equally old with a smaller
    // id. The leading >= is implied by the bracket, but gives SQLite a plain range on the key
    // column, which the OR does not.
    filter.condition += fmt::format(" AND {0} >= unhex(?) AND ({0} > unhex(?) OR (b.created_at, b.id) < (?, ?))", k);
    filter.parameters.push_back(db::Value{*after.key});
    filter.parameters.push_back(db::Value{*after.key});
  } else {
    // The cursor stands among the rows without a key, which come first: the rest of them, then
    // every row that has one. Comparing with a key here would drop the keyless rows, since a
    // comparison with NULL is never true.
    filter.condition += fmt::format(" AND ({} IS NOT NULL OR (b.created_at, b.id) < (?, ?))", key_column(sort));
  }
  // Each branch ends its text with the time and the id, so these two come after the key, which the
  // middle branch binds twice.
  filter.parameters.push_back(db::Value{after.at});
  filter.parameters.push_back(db::Value{after.id});
}

// SQLite numbers parameters from 1, hence the increment before each bind.
std::expected<void, db::DbError> bind_values(db::Statement& statement, const std::vector<db::Value>& values) {
  int index = 0;
  for (const auto& value : values)
    TRY(statement.bind(++index, value));
  return {};
}

// The key functions must match the stored keys before a key sort can trust them.
std::expected<void, db::DbError> ready_sort_keys(db::Connection& connection, BookmarkSort sort) {
  // A stored sort language ends the work here; without one the keys are ensured for "en".
  if (!is_key_sort(sort) || sorting::read_sort_setting(connection, "sort_language"))
    return {};
  TRY(sorting::ensure_sort_keys(connection, "en"));
  return {};
}

struct Counts {
  std::int64_t total = 0;
  std::optional<std::vector<std::int64_t>> since;
};

std::expected<Counts, db::DbError> count_rows(db::Connection& connection, const BookmarkQuery& query,
                                              const BookmarkFilter& filter) {
  std::string sql = "SELECT count(*)";
  std::vector<db::Value> values;
  if (query.since)
    for (const auto& time : *query.since) {
      // Each time adds a column that sums a comparison worth 1 or 0. Over no rows sum() gives
      // NULL, which COALESCE turns into 0.
      sql += fmt::format(", COALESCE(sum({} >= ?), 0)", filter.sort_column);
      values.push_back(db::Value{time});
    }
  sql += " FROM bookmarks b";
  sql += filter.condition;
  // The times stand in the select list, ahead of the condition, so they are bound first: with two
  // times and three filter values, parameters 1 and 2 are times and 3 to 5 belong to the filter.
  values.insert(values.end(), filter.parameters.begin(), filter.parameters.end());
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(bind_values(*statement, values));
  // An aggregate without GROUP BY gives one row even when nothing matches, so a missing row is an
  // error and not a count of zero.
  if (!TRY(statement->step()))
    return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)));
  const int since_count = query.since ? static_cast<int>(query.since->size()) : 0;
  std::vector<std::int64_t> columns = TRY(db::read_count_columns(statement->row(), since_count));
  Counts counts{.total = columns.front(), .since = std::nullopt};
  // Left unset when the query named no times, which differs from an empty list of them.
  if (query.since)
    counts.since.emplace(columns.begin() + 1, columns.end());
  return counts;
}

} // namespace

// A limit of 0 becomes 1, so that a page can always move its cursor forward; no limit means the
// default, and larger ones are capped.
std::uint32_t page_size(std::optional<std::uint32_t> limit) {
  const std::uint32_t size = limit.value_or(kDefaultPageSize);
  return size == 0 ? 1 : std::min(size, kMaxPageSize);
}

std::expected<records::Page, db::DbError> bookmark_page(db::Connection& connection, const BookmarkQuery& query) {
  const BookmarkSort sort = effective_sort(query);
  TRY(ready_sort_keys(connection, sort));
  BookmarkFilter filter = bookmark_filter_sql(query);
  records::Page page;
  if (!query.after) {
    Counts counts = TRY(count_rows(connection, query, filter));
    page.total = counts.total;
    page.since_counts = std::move(counts.since);
  } else {
    append_key_condition(sort, *query.after, filter);
  }
  const std::uint32_t size = page_size(query.limit);
  const std::string sql = fmt::format("SELECT {} FROM bookmarks b{} ORDER BY {} LIMIT ?", db::kBookmarkColumns,
                                      filter.condition, order_text(sort, filter.sort_column));
  // Bound last, as LIMIT ends the text. For a page of 50 it asks for 51 rows, and a 51st row
  // proves that another page follows.
  filter.parameters.push_back(db::Value{std::int64_t{size} + 1});
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(bind_values(*statement, filter.parameters));
  page.items = TRY(collect_bookmarks(*statement));
  // Cuts the surplus row off page.items as well, so it has to run before the tags are looked up.
  page.next = page_next_cursor(page.items, size, query);
  TRY(tags_of_bookmarks(connection, page.items));
  return page;
}

// Uses the same filter and order as bookmark_page(), but disregards the query's cursor and limit:
// the answer holds all matching ids.
std::expected<std::vector<std::int64_t>, db::DbError> bookmark_page_ids(db::Connection& connection,
                                                                        const BookmarkQuery& query) {
  const BookmarkSort sort = effective_sort(query);
  TRY(ready_sort_keys(connection, sort));
  const BookmarkFilter filter = bookmark_filter_sql(query);
  const std::string sql =
      fmt::format("SELECT b.id FROM bookmarks b{} ORDER BY {}", filter.condition, order_text(sort, filter.sort_column));
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  TRY(bind_values(*statement, filter.parameters));
  std::vector<std::int64_t> ids;
  while (TRY(statement->step()))
    ids.push_back(TRY(statement->row().get<std::int64_t>(0)));
  return ids;
}

// With a limit of 2, three rows are cut to two and the cursor is made from the second; two rows or
// fewer stay as they are and end the paging.
std::optional<records::PageCursor> page_next_cursor(std::vector<records::Bookmark>& rows, std::size_t limit,
                                                    const BookmarkQuery& query) {
  if (rows.size() <= limit)
    return std::nullopt;
  rows.resize(limit);
  // Reached with a limit of 0, where the cut leaves no last row to make a cursor from.
  if (rows.empty())
    return std::nullopt;
  return records::next_page_cursor(query, rows.back());
}

} // namespace tessalytack::library
