#include "synced_library.hpp"

#include "base/try.hpp"
#include "db/rows.hpp"
#include "library/bookmarks/bookmark_tags.hpp"
#include "sync/store/turn_on.hpp"

#include <fmt/format.h>

namespace tessalytack::bench {

namespace {

// The generator writes tag names as it makes them up ("Ärger 5"); the program only ever stores a
// name in its lower-case form, and a receiving library refuses any other, with every link to it.
// A library that syncs whole keeps them so.
void store_tag_names(db::Connection& connection) {
  struct Tag {
    std::int64_t id;
    std::string name;
  };
  const auto tags = MUST(db::query_rows(connection, "SELECT id, name FROM tags",
                                        [](const db::Row& row) -> std::expected<Tag, db::DbError> {
                                          return Tag{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::string>(1))};
                                        }));
  for (const auto& tag : tags)
    if (const auto form = library::tag_name_form(tag.name); form && *form != tag.name)
      MUST(db::execute(connection, "UPDATE tags SET name = ?2 WHERE id = ?1", tag.id, *form));
}

} // namespace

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
  store_tag_names(connection);
  MUST(sync::turn_on_sync(connection, replica));
  MUST(sync::baseline(connection));
  MUST(connection.execute_batch("COMMIT"));
}

} // namespace tessalytack::bench
