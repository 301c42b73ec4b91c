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

std::expected<void, db::DbError> reindex_skipped(IndexPauseGuard& guard, SortKeys keys, IndexedTexts texts,
                                                 IndexRows rows) {
  db::Connection* connection = std::exchange(guard.connection_, nullptr);
  if (connection == nullptr)
    return {};
  const std::vector<std::int64_t> skipped = TRY(db::index_control(*connection, false));
  return reindex_bookmarks(*connection, skipped, keys, texts, rows);
}

bool is_indexed_text(std::string_view column) {
  return column == "title" || column == "url" || column == "domain" || column == "description" || column == "notes";
}

std::expected<void, db::DbError> reindex_bookmarks(db::Connection& connection, std::span<const std::int64_t> ids,
                                                   SortKeys keys, IndexedTexts texts, IndexRows rows) {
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
  if (texts == IndexedTexts::All) {
    if (rows == IndexRows::Replace)
      TRY(for_ids("DELETE FROM bookmarks_search WHERE rowid {}"));
    TRY(for_ids("INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes)\n"
                "         SELECT id, title, url, domain, description, notes FROM bookmarks_search_source\n"
                "         WHERE id {}"));
  }
  if (rows == IndexRows::Replace)
    TRY(for_ids("DELETE FROM bookmarks_search_tags WHERE rowid {}"));
  // The view's tag text is a subquery per bookmark; a test on it in the same SELECT would make it
  // twice, once for the test and once for the row. The inner SELECT's LIMIT keeps it from being
  // merged into the outer one, so each bookmark's text is made once and then tested.
  TRY(for_ids("INSERT INTO bookmarks_search_tags (rowid, tags)\n"
              "         SELECT id, tags FROM (SELECT id, tags FROM bookmarks_search_source WHERE id {} LIMIT -1)\n"
              "         WHERE tags <> ''"));
  if (keys == SortKeys::Keep)
    return {};
  // Touches neither title nor domain, so the key triggers stay quiet.
  TRY(for_ids("UPDATE bookmarks SET title_key = zq_sort_key(title), site_key = zq_site_key(domain)\n"
              "         WHERE id {}"));
  return {};
}

std::expected<std::int64_t, db::DbError> rebuild_search_table(db::Connection& connection) {
  auto transaction = TRY(db::Transaction::begin(connection, db::TransactionBehavior::Immediate));
  // The indexes keep their own copy of the text (SQLite 3.40 has no contentless_delete), so they
  // are emptied with a plain DELETE: the 'delete-all' command works only on contentless tables.
  TRY(connection.execute_batch("DELETE FROM bookmarks_search;\n"
                               "         DELETE FROM bookmarks_search_tags;\n"
                               "         INSERT INTO bookmarks_search (rowid, title, url, domain, description, notes)\n"
                               "         SELECT id, title, url, domain, description, notes FROM "
                               "bookmarks_search_source;\n"
                               "         INSERT INTO bookmarks_search_tags (rowid, tags)\n"
                               "         SELECT id, tags FROM bookmarks_search_source WHERE tags <> '';"));
  const std::int64_t count = TRY(db::query_value<std::int64_t>(connection, "SELECT count(*) FROM bookmarks"));
  TRY(transaction.commit());
  return count;
}

} // namespace tessalytack::library
