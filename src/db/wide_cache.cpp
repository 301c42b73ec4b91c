#include "db/wide_cache.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

namespace tessalytack::db {
namespace {

// The cache size in KiB that a cache_size value means (negative: KiB; positive: pages).
std::int64_t cache_kib(std::int64_t value, std::int64_t page_size) {
  return value < 0 ? -value : value * page_size / 1024;
}

struct Sizes {
  std::int64_t usual, page_size, pages;
};

std::expected<Sizes, DbError> cache_sizes(Connection& connection) {
  return query_row(
      connection,
      "SELECT cache_size, page_size, page_count FROM pragma_cache_size, pragma_page_size, pragma_page_count",
      [](const Row& row) -> std::expected<Sizes, DbError> {
        return Sizes{TRY(row.get<std::int64_t>(0)), TRY(row.get<std::int64_t>(1)), TRY(row.get<std::int64_t>(2))};
      });
}

} // namespace

std::expected<WideCache, DbError> WideCache::open(Connection& connection) {
  const auto [usual, page_size, pages] = TRY(cache_sizes(connection));
  // Half again the file: SQLite starts writing dirty pages out at nine tenths of the limit, it
  // counts its own bookkeeping of each page against it, and the change may add pages.
  const std::int64_t wanted = pages * page_size / 1024 * 3 / 2;
  if (wanted <= cache_kib(usual, page_size))
    return WideCache(connection, std::nullopt);
  TRY(connection.execute_batch(fmt::format("PRAGMA cache_size = -{};", wanted)));
  return WideCache(connection, usual);
}

CacheSizeGuard::CacheSizeGuard(CacheSizeGuard&& other) noexcept : connection_(other.connection_), usual_(other.usual_) {
  other.usual_.reset();
}

CacheSizeGuard::~CacheSizeGuard() {
  if (!usual_)
    return;
  if (auto put_back = connection_->execute_batch(fmt::format("PRAGMA cache_size = {};", *usual_)); !put_back)
    diag("the page cache kept the size of a large change after it: {}", put_back.error().message);
}

std::expected<SmallCache, DbError> SmallCache::open(Connection& connection, std::int64_t kib) {
  const Sizes sizes = TRY(cache_sizes(connection));
  if (cache_kib(sizes.usual, sizes.page_size) <= kib)
    return SmallCache(connection, std::nullopt);
  TRY(connection.execute_batch(fmt::format("PRAGMA cache_size = -{};", kib)));
  return SmallCache(connection, sizes.usual);
}

} // namespace tessalytack::db
