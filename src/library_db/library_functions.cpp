#include "library_db/library_functions.hpp"

#include "base/try.hpp"
#include "db/id_set.hpp"
#include "db/index_pause.hpp"
#include "db/unhex.hpp"
#include "library_db/match_functions.hpp"
#include "sorting/sort_functions.hpp"
#include "sync/replica.hpp"

namespace tessalytack::library_db {

std::expected<void, db::DbError> register_library_functions(db::Connection& connection) {
  TRY(register_contains(connection));
  TRY(register_address_functions(connection));
  TRY(db::register_index_pause(connection));
  TRY(db::register_id_set_function(connection));
  if (auto attached = sync::attach_capture(connection); !attached) {
    // The sync store's own errors reach the caller as database errors carrying their text.
    const auto& kind = attached.error().kind;
    if (const auto* sqlite = std::get_if<db::DbError>(&kind))
      return std::unexpected(*sqlite);
    return std::unexpected(db::DbError::of(db::DbErrorKind::Function, attached.error().message()));
  }
  TRY(sorting::register_sort_functions(connection, "en"));
  return db::register_unhex(connection);
}

} // namespace tessalytack::library_db
