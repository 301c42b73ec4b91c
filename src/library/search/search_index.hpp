// Control of the full-text index and the sort keys that the schema's triggers keep row by row:
// pausing that upkeep for a batch of writes and bringing the touched rows up to date in one pass
// at its end, and rebuilding the whole index.
// The connection's thread, with the connection lock held.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <span>

namespace tessalytack::library {

// Whether a re-index also computes the bookmarks' sort keys again. They follow only the title
// and the domain, so a caller whose writes touched neither (tag links, say) keeps them, which
// spares an UPDATE of every row and of the two sort indexes.
enum class SortKeys { Refresh, Keep };

// A pause of the upkeep on one connection, for writes inside one transaction. End it with
// reindex_skipped() and then commit; dropped without that, it resumes the upkeep and forgets the
// skipped rows, which the caller's rollback takes away with its writes.
class IndexPauseGuard {
public:
  ~IndexPauseGuard();
  IndexPauseGuard(IndexPauseGuard&& other) noexcept;
  IndexPauseGuard& operator=(IndexPauseGuard&&) = delete;
  IndexPauseGuard(const IndexPauseGuard&) = delete;
  IndexPauseGuard& operator=(const IndexPauseGuard&) = delete;

private:
  friend std::expected<IndexPauseGuard, db::DbError> pause_indexing(db::Connection& connection);
  friend std::expected<void, db::DbError> reindex_skipped(IndexPauseGuard& guard, SortKeys keys);
  explicit IndexPauseGuard(db::Connection& connection) : connection_(&connection) {}

  // Null once the pause has ended.
  db::Connection* connection_;
};

// Pauses the upkeep. When a pause is already active on the connection, the rows it skipped so
// far are brought up to date first, so that starting this one loses none of them.
[[nodiscard]] std::expected<IndexPauseGuard, db::DbError> pause_indexing(db::Connection& connection);

// Ends the pause and indexes again, and re-keys, every bookmark skipped during it; a bookmark
// deleted meanwhile loses its index row. After a failure the pause is over all the same and the
// caller rolls back.
[[nodiscard]] std::expected<void, db::DbError> reindex_skipped(IndexPauseGuard& guard,
                                                               SortKeys keys = SortKeys::Refresh);

// Brings the index rows and sort keys of these bookmarks up to date.
[[nodiscard]] std::expected<void, db::DbError>
reindex_bookmarks(db::Connection& connection, std::span<const std::int64_t> ids, SortKeys keys = SortKeys::Refresh);

// Refills the whole index from the bookmarks, trashed ones included, in a transaction of its own,
// and answers how many bookmarks there are. A failure leaves the old index.
[[nodiscard]] std::expected<std::int64_t, db::DbError> rebuild_search_table(db::Connection& connection);

} // namespace tessalytack::library
