/*
 * Gathers on one connection the SQL functions for matching, addresses, index pauses, id sets, sync
 * and sorting. Each TRY returns a failure at once, so the caller sees success only when the last
 * registration has gone through too.
 */
#include "library_db/library_functions.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"
#include "db/index_pause.hpp"
#include "db/unhex.hpp"
#include "library_db/match_functions.hpp"
#include "library_db/replaced_library.hpp"
#include "sorting/sort_functions.hpp"

namespace tessalytack::library_db {

std::expected<void, db::DbError> register_library_functions(db::Connection& connection) {
  TRY(register_contains(connection));
  TRY(register_search_text(connection));
  TRY(register_address_functions(connection));
  TRY(db::register_index_pause(connection));
  TRY(db::register_id_set_function(connection));
  TRY(library_sync_on(connection));
  TRY(sorting::register_sort_functions(connection, "en"));
  return db::register_unhex(connection);
}

} // namespace tessalytack::library_db
