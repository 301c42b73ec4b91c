// The room a change of many bookmark rows runs in: a page cache wide enough for the whole file,
// and for a large change its statement journals kept in memory. Used by the thread that holds
// the connection; open it before the change's transaction begins and let it end after the commit.
#pragma once

#include "db/connection.hpp"
#include "db/memory_temp_store.hpp"
#include "db/wide_cache.hpp"

#include <cstddef>
#include <expected>
#include <optional>

namespace tessalytack::library {

// From this many rows a change keeps its statement journals in memory. Every multi-row write
// inside the change's transaction copies each page it changes into a statement journal first
// (so that it alone can be undone), and in the usual temporary store, a file, that is a system
// call and a block the file system zeroes per page: a third of the time of a 10,000-row update.
// Smaller changes leave the store alone, since switching it makes the connection prepare its
// statements afresh.
inline constexpr std::size_t kMemoryJournalRows = 1'000;

class ChangeRoom {
public:
  [[nodiscard]] static std::expected<ChangeRoom, db::DbError> open(db::Connection& connection, std::size_t rows);

private:
  ChangeRoom(db::WideCache wide, std::optional<db::MemoryTempStore> temp_store)
      : wide_(std::move(wide)), temp_store_(std::move(temp_store)) {}
  db::WideCache wide_;
  std::optional<db::MemoryTempStore> temp_store_;
};

} // namespace tessalytack::library
