/*
 * Counts a search's matches with two statements built on one shared filter condition: the first
 * gives the total, inbox and favorites counts, the second the count per collection. Both bind the
 * same parameters, so they select by the same rule. A search known to match nothing skips both and
 * answers zeros.
 */
#include "library/search/search_counts.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/search/bookmark_filter.hpp"

namespace tessalytack::library {
namespace {

std::expected<db::CachedStatement, db::DbError> prepared(db::Connection& connection, const std::string& sql,
                                                         const std::vector<db::Value>& values) {
  db::CachedStatement statement = TRY(connection.prepare_cached(sql));
  int index = 0;
  // SQLite numbers parameters from 1, so the first value goes to ?1; the values must come in that
  // order.
  for (const db::Value& value : values)
    TRY(statement->bind(++index, value));
  return statement;
}

} // namespace

std::expected<SearchCounts, db::DbError> search_counts(db::Connection& connection,
                                                       std::optional<std::string_view> search) {
  records::BookmarkQuery query;
  if (search)
    query.search = std::string(*search);
  if (search && TRY(search_cannot_match(connection, *search)))
    return SearchCounts{};
  const BookmarkFilter filter = bookmark_filter_sql(query);

  SearchCounts counts;
  {
    // Each comparison is 1 or 0, so its sum counts the rows where it holds. Over no rows sum() is
    // NULL, which COALESCE turns into 0.
    db::CachedStatement statement =
        TRY(prepared(connection,
                     "SELECT count(*), COALESCE(sum(b.triaged_at IS NULL), 0), COALESCE(sum(b.is_favorite = 1), 0) "
                     "FROM bookmarks b" +
                         filter.condition,
                     filter.parameters));
    if (!TRY(statement->step()))
      return std::unexpected(db::DbError::of(db::DbErrorKind::NoRows, std::string(db::kNoRowsMessage)));
    const std::vector<std::int64_t> columns = TRY(db::read_count_columns(statement->row(), 2));
    counts.total = columns[0];
    counts.inbox = columns[1];
    counts.favorites = columns[2];
  }
  // The appended AND needs the condition to hold a WHERE already. Of 10 matches with 3 outside
  // collections, these counts add up to 7.
  db::CachedStatement statement = TRY(prepared(connection,
                                               "SELECT b.collection_id, count(*) FROM bookmarks b" + filter.condition +
                                                   " AND b.collection_id IS NOT NULL GROUP BY b.collection_id",
                                               filter.parameters));
  while (TRY(statement->step())) {
    const db::Row row = statement->row();
    counts.collections.emplace_back(TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1)));
  }
  return counts;
}

} // namespace tessalytack::library
