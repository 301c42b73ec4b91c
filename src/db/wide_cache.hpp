// Lets the page cache hold the whole library file for the length of one large change.
// Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <optional>

namespace tessalytack::db {

// A change that touches most of a file larger than the cache fills the cache with dirty pages
// long before it commits; SQLite then writes them to the log mid-change and reads them back when
// the next row needs them again, so each page goes out two or three times. With room for the
// whole file every page is written once, at the commit. The limit only lets the cache grow as
// far as the change really reads. The usual size comes back when the guard ends; SQLite frees
// the pages above it once the commit has made them clean, so open the guard before the
// transaction and let it end after the commit.
class WideCache {
public:
  [[nodiscard]] static std::expected<WideCache, DbError> open(Connection& connection);
  ~WideCache();
  WideCache(WideCache&& other) noexcept;
  WideCache& operator=(WideCache&&) = delete;
  WideCache(const WideCache&) = delete;
  WideCache& operator=(const WideCache&) = delete;

private:
  WideCache(Connection& connection, std::optional<std::int64_t> usual) : connection_(&connection), usual_(usual) {}
  Connection* connection_;
  // The cache_size value to put back; none when the cache was left as it was.
  std::optional<std::int64_t> usual_;
};

} // namespace tessalytack::db
