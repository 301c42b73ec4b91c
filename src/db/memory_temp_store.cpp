/*
 * Switches temp_store to memory only when that changes something and loses nothing, keeping the
 * old value for the destructor to write back. A connection at 0 (default) goes to 2 and back to 0.
 * It is reached by raw pointer, so it must outlive the guard.
 */
#include "db/memory_temp_store.hpp"

#include "base/diag.hpp"
#include "base/try.hpp"
#include "db/rows.hpp"

#include <fmt/format.h>

#include <utility>

namespace tessalytack::db {

std::expected<MemoryTempStore, DbError> MemoryTempStore::open(Connection& connection) {
  constexpr std::int64_t kMemory = 2;
  const auto usual = TRY(query_value<std::int64_t>(connection, "PRAGMA temp_store"));
  const auto temporary = TRY(query_value<std::int64_t>(connection, "SELECT count(*) FROM temp.sqlite_master"));
  if (usual == kMemory || temporary > 0)
    return MemoryTempStore(connection, std::nullopt);
  TRY(connection.execute_batch("PRAGMA temp_store = MEMORY;"));
  return MemoryTempStore(connection, usual);
}

// Emptying the source leaves one object to restore the store; otherwise the moved-from guard would
// put it back mid-batch.
MemoryTempStore::MemoryTempStore(MemoryTempStore&& other) noexcept
    : connection_(other.connection_), usual_(std::exchange(other.usual_, std::nullopt)) {}

MemoryTempStore::~MemoryTempStore() {
  if (!usual_)
    return;
  if (auto put_back = connection_->execute_batch(fmt::format("PRAGMA temp_store = {};", *usual_)); !put_back)
    diag("the temporary store stayed in memory after a batch of writes: {}", put_back.error().message);
}

} // namespace tessalytack::db
