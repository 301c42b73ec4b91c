#include "library/bookmarks/bookmark_batch.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "metadata/domain.hpp"
#include "url/url_key.hpp"
#include "values/uid.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <unordered_map>

namespace tessalytack::library {

namespace {

// Parameters shared by every row of a batch, then these per row.
constexpr int kSharedParameters = 4;
constexpr int kRowParameters = 8;

// A statement per row would run the schema's triggers under a statement journal of its own each
// time, which copies every page the long transaction has changed and the row touches again.
std::string insert_rows_sql(std::size_t rows) {
  std::string sql = "INSERT INTO bookmarks (source, source_name, updated_at, triaged_at, uid, url, title, "
                    "description, domain, collection_id, created_at, url_key, title_key, site_key) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    const int at = kSharedParameters + static_cast<int>(r) * kRowParameters;
    fmt::format_to(std::back_inserter(sql),
                   "{}(?1, ?2, ?3, ?4, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, zq_sort_key(?{}), zq_site_key(?{}))",
                   r == 0 ? "" : ", ", at + 1, at + 2, at + 3, at + 4, at + 5, at + 6, at + 7, at + 8, at + 3, at + 5);
  }
  sql += " RETURNING id, url";
  return sql;
}

} // namespace

std::expected<void, db::DbError> insert_bookmark_batch(db::Connection& connection, const BatchSource& shared,
                                                       std::span<BatchedBookmark> rows) {
  if (rows.empty())
    return {};
  db::CachedStatement statement = TRY(connection.prepare_cached(insert_rows_sql(rows.size())));
  TRY(statement->bind(1, shared.source));
  TRY(statement->bind(2, shared.source_name));
  TRY(statement->bind(3, shared.updated_at));
  TRY(statement->bind(4, shared.triaged_at));
  std::unordered_map<std::string_view, BatchedBookmark*> by_url;
  std::string domain;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    BatchedBookmark& row = rows[r];
    const int base = kSharedParameters + static_cast<int>(r) * kRowParameters;
    metadata::domain_of_url_into(row.url, domain);
    TRY(statement->bind(base + 1, values::new_uid()));
    TRY(statement->bind(base + 2, row.url));
    TRY(statement->bind(base + 3, row.title));
    TRY(statement->bind(base + 4, row.description));
    TRY(statement->bind(base + 5, domain));
    TRY(statement->bind(base + 6, row.collection));
    TRY(statement->bind(base + 7, row.created_at));
    TRY(statement->bind(base + 8, url::url_key(row.url)));
    by_url.emplace(row.url, &row);
  }
  // The ids come back by address (the table holds each once), whatever order the statement hands
  // them out in.
  while (TRY(statement->step())) {
    const db::Row returned = statement->row();
    const auto id = TRY(returned.get<std::int64_t>(0));
    if (const auto found = by_url.find(TRY(returned.get<std::string>(1))); found != by_url.end())
      found->second->id = id;
  }
  return {};
}

} // namespace tessalytack::library
