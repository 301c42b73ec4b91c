/*
 * Rebuilds the search table or the sort keys and answers with what the rebuild reports.
 */
#include "commands/library/index_commands.hpp"

#include "base/try.hpp"
#include "library/search/search_index.hpp"
#include "sorting/sort_keys.hpp"

namespace tessalytack::commands {

BodyResult rebuild_search_index(db::Connection& connection) {
  // A failed rebuild returns here, so the reload is requested only after a successful one.
  const std::int64_t indexed = TRY(via_sqlite(library::rebuild_search_table(connection)));
  return answer(indexed, {library_invalidated()});
}

BodyResult set_sort_language(db::Connection& connection, std::string_view language) {
  return answer(TRY(via_sqlite(sorting::ensure_sort_keys(connection, language))));
}

} // namespace tessalytack::commands
