// The connection's temporary store held in memory for one long batch of writes, and put back to
// what it was afterwards. Used by the thread that holds the connection, outside a transaction.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace tessalytack::db {

// Every row a batch writes through triggers gets a statement journal of its own (to undo that
// statement alone), and every page the long transaction has already changed is copied into it
// when the statement touches it again. In the usual temporary store, a file, that is a system
// call per page for every statement; in memory it is a copy. A change of store drops the
// connection's temporary tables and triggers, so a connection holding any keeps its store. The
// store the connection had comes back when the guard ends: after the transaction, so open the
// guard before beginning it.
class MemoryTempStore {
public:
  [[nodiscard]] static std::expected<MemoryTempStore, DbError> open(Connection& connection);
  MemoryTempStore(MemoryTempStore&& other) noexcept;
  MemoryTempStore& operator=(MemoryTempStore&&) = delete;
  MemoryTempStore(const MemoryTempStore&) = delete;
  MemoryTempStore& operator=(const MemoryTempStore&) = delete;
  ~MemoryTempStore();

private:
  MemoryTempStore(Connection& connection, std::optional<std::int64_t> usual)
      : connection_(&connection), usual_(usual) {}
  Connection* connection_;
  // The temp_store value to put back; none when the store was left as it was.
  std::optional<std::int64_t> usual_;
};

} // namespace tessalytack::db
