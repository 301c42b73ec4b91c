#include "library/search/search_index.hpp"

#include "base/try.hpp"
#include "db/index_pause.hpp"
#include "db/rows.hpp"
#include "db/transaction.hpp"
#include "values/id_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace tessalytack::library {

IndexPauseGuard::IndexPauseGuard(IndexPauseGuard&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

IndexPauseGuard::~IndexPauseGuard() {
  if (connection_ != nullptr)
    (void)db::index_control(*connection_, false);
}

std::expected<IndexPauseGuard, db::DbError> pause_indexing(db::Connection& connection) {
  // Starting a pause hands over what an active one had skipped; index those rows now rather
  // than let the fresh pause forget them.
  const std::vector<std::int64_t> pending = TRY(db::index_control(connection, true));
  IndexPauseGuard guard(connection);
  if (!pending.empty())
    TRY(reindex_bookmarks(connection, pending));
  return guard;
}

std::expected<void, db::DbError> reindex_skipped(IndexPauseGuard& guard, SortKeys keys) {
  db::Connection* connection = std::exchange(guard.connection_, nullptr);
  if (connection == nullptr)
    return {};
  const std::vector<std::int64_t> skipped = TRY(db::index_control(*connection, false));
  return reindex_bookmarks(*connection, skipped, keys);
}

std::expected<void, db::DbError> reindex_bookmarks(db::Connection& connection, std::span<const std::int64_t> ids,
                                                   SortKeys keys) {
  if (ids.empty())
    return {};
  // Rows written in one go (an import, say) have an unbroken run of ids: a range then picks the
  // same rows by a scan of the table, without a JSON list of every id to write, read and sort.
  const bool run =
      std::ranges::adjacent_find(ids, [](std::int64_t a, std::int64_t b) { return b != a + 1; }) == ids.end();
  const std::string list = run ? std::string() : values::ids_to_json(ids);
  // Runs `sql` with its {} standing for the chosen ids.
  const auto for_ids = [&](std::string_view sql) -> std::expected<void, db::DbError> {
    const std::string text =
        fmt::format(fmt::runtime(sql), run ? "BETWEEN ?1 AND ?2" : "IN (SELECT value FROM json_each(?1))");
    if (run)
      TRY(db::execute(connection, text, ids.front(), ids.back()));
    else
      TRY(db::execute(connection, text, list));
    return {};
  };
  // The triggers took the old texts of every changed bookmark out of the index already, paused
  // or not; what is left is to index the bookmarks it lacks. One that it holds is up to date.
  TRY(for_ids("INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes)\n"
              "         SELECT s.id, s.title, s.url, s.domain, s.description, s.notes FROM bookmarks_search_source s\n"
              "         WHERE s.id {} AND NOT EXISTS (SELECT 1 FROM bookmarks_search_docsize d WHERE d.id = s.id)"));
  if (keys == SortKeys::Keep)
    return {};
  // Touches neither title nor domain, so the key triggers stay quiet.
  TRY(for_ids("UPDATE bookmarks SET title_key = zq_sort_key(title), site_key = zq_site_key(domain)\n"
              "         WHERE id {}"));
  return {};
}

std::expected<std::int64_t, db::DbError> rebuild_search_table(db::Connection& connection) {
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // The text index reads its texts from the bookmarks, so 'rebuild' makes it again from them;
  // the tag names keep their own copy and are written again.
  TRY(connection.execute_batch(
      "INSERT INTO bookmarks_search (bookmarks_search) VALUES ('rebuild');\n"
      "         DELETE FROM tags_search;\n"
      "         INSERT INTO tags_search (rowid, name) SELECT id, zq_search_text(name) FROM tags;"));
  const std::int64_t count = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks"));
  TRY(transaction.commit());
  return count;
}

} // namespace tessalytack::library
