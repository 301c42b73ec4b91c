/*
 * Runs a single UPDATE in which the database itself calls zq_url_key per row, so no bookmark is
 * loaded here.
 */
#include "library/duplicates/backfill_url_keys.hpp"

#include "db/rows.hpp"

namespace tessalytack::library {

std::expected<std::int64_t, db::DbError> backfill_url_keys(db::Connection& connection) {
  return db::execute(connection, "UPDATE bookmarks SET url_key = zq_url_key(url) WHERE url_key IS NULL");
}

} // namespace tessalytack::library
