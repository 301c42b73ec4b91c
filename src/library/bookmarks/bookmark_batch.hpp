// New bookmarks written many to a statement, for the bulk paths that bring in links (imports,
// lists). The connection's thread, with the connection lock held, inside the caller's
// transaction.
#pragma once

#include "db/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

namespace tessalytack::library {

// Rows per statement, a batch of new links the callers gather before writing.
inline constexpr std::size_t kBookmarkBatch = 100;

// What every row of one batch shares.
struct BatchSource {
  std::string_view source;
  std::optional<std::string_view> source_name{};
  std::string_view updated_at;
  std::optional<std::string_view> triaged_at{};
};

// One row; the uid, domain, URL key and sort keys are made from these. The addresses of a batch
// are distinct and not in the library yet.
struct BatchedBookmark {
  std::string_view url;
  std::string_view title;
  std::optional<std::string_view> description{};
  std::optional<std::int64_t> collection{};
  std::string_view created_at;
  // Set by insert_bookmark_batch.
  std::int64_t id = 0;
};

// Inserts the rows in one statement and gives each its id. Their sort keys are made in the insert
// itself, so a re-index after a pause of the upkeep can keep them (SortKeys::Keep).
[[nodiscard]] std::expected<void, db::DbError>
insert_bookmark_batch(db::Connection& connection, const BatchSource& shared, std::span<BatchedBookmark> rows);

} // namespace tessalytack::library
