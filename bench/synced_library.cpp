#include "synced_library.hpp"

#include "base/try.hpp"
#include "sync/store/turn_on.hpp"

#include <fmt/format.h>

namespace tessalytack::bench {

void make_synced(db::Connection& connection, std::size_t links, const sync::Uuid& replica) {
  MUST(connection.execute_batch(
      fmt::format("BEGIN IMMEDIATE;"
                  "UPDATE collections SET uid = printf('00000000-0000-4000-8000-c%011d', id);"
                  "UPDATE tags SET uid = printf('00000000-0000-4000-8000-a%011d', id);"
                  "UPDATE bookmarks SET uid = printf('00000000-0000-4000-8000-b%011d', id);"
                  "DELETE FROM bookmark_tags;"
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
                  "INSERT INTO bookmark_tags SELECT i, 1 + i % (SELECT count(*) FROM tags) FROM n WHERE {0} > 0;"
                  "COMMIT;",
                  links)));
  MUST(connection.execute_batch("BEGIN IMMEDIATE"));
  MUST(sync::turn_on_sync(connection, replica));
  MUST(sync::baseline(connection));
  MUST(connection.execute_batch("COMMIT"));
}

} // namespace tessalytack::bench
