// Sizes the page cache for the length of one large change: room for the whole library file, or
// a small cache for a change that writes its pages in order. Used by the thread that holds the
// connection.
#pragma once

#include "db/connection.hpp"

#include <expected>
#include <optional>

namespace tessalytack::db {

// Puts the cache_size it found back when it ends, unless it left the cache as it was.
class CacheSizeGuard {
public:
  ~CacheSizeGuard();
  CacheSizeGuard(CacheSizeGuard&& other) noexcept;
  CacheSizeGuard& operator=(CacheSizeGuard&&) = delete;
  CacheSizeGuard(const CacheSizeGuard&) = delete;
  CacheSizeGuard& operator=(const CacheSizeGuard&) = delete;

protected:
  CacheSizeGuard(Connection& connection, std::optional<std::int64_t> usual) : connection_(&connection), usual_(usual) {}

private:
  Connection* connection_;
  // The cache_size value to put back; none when the cache was left as it was.
  std::optional<std::int64_t> usual_;
};

// A change that touches most of a file larger than the cache fills the cache with dirty pages
// long before it commits; SQLite then writes them to the log mid-change and reads them back when
// the next row needs them again, so each page goes out two or three times. With room for the
// whole file every page is written once, at the commit. The limit only lets the cache grow as
// far as the change really reads. The usual size comes back when the guard ends; SQLite frees
// the pages above it once the commit has made them clean, so open the guard before the
// transaction and let it end after the commit.
class WideCache : public CacheSizeGuard {
public:
  [[nodiscard]] static std::expected<WideCache, DbError> open(Connection& connection);

private:
  using CacheSizeGuard::CacheSizeGuard;
};

// A change that writes its pages one after the other and never comes back to them (new rows
// appended in rowid order, indexes built again by sorting) gains nothing from a large cache:
// inside one transaction every page it dirties stays there until the cache is full, so a large
// import would hold tens of MiB of pages that are only waiting for the commit. With the cache
// kept small SQLite writes them to the log as it goes, each once. The usual size comes back when
// the guard ends; open it after the transaction begins and let it end after the commit.
class SmallCache : public CacheSizeGuard {
public:
  // Keeps at most `kib` KiB; a cache already that small is left as it is.
  [[nodiscard]] static std::expected<SmallCache, DbError> open(Connection& connection, std::int64_t kib);

private:
  using CacheSizeGuard::CacheSizeGuard;
};

} // namespace tessalytack::db
