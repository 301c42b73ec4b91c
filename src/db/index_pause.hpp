// The pause switch of the full-text and sort-key upkeep: while paused, the library's triggers
// skip their per-row work and the ids they skipped are gathered for the caller to bring up to
// date. One pause state per connection. Used by the thread that holds the connection.
#pragma once

#include "db/connection.hpp"

#include <cstdint>
#include <expected>
#include <vector>

namespace tessalytack::db {

// Registers zq_index_now and zq_index_control over a fresh, running pause state.
[[nodiscard]] std::expected<void, DbError> register_index_pause(Connection& connection);

// Pauses the upkeep for as long as it lives. resume() ends the pause and answers the skipped
// ids in ascending order; a guard dropped without resume() still resumes, so no exit path
// leaves the connection paused.
class IndexPauseGuard {
public:
  [[nodiscard]] static std::expected<IndexPauseGuard, DbError> pause(Connection& connection);
  ~IndexPauseGuard();
  IndexPauseGuard(IndexPauseGuard&& other) noexcept;
  IndexPauseGuard& operator=(IndexPauseGuard&&) = delete;
  IndexPauseGuard(const IndexPauseGuard&) = delete;
  IndexPauseGuard& operator=(const IndexPauseGuard&) = delete;

  [[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> resume();

private:
  explicit IndexPauseGuard(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// "SELECT zq_index_control(?1)": starts (flag 1) or ends (flag 0) a pause and answers the ids
// skipped since the last one.
[[nodiscard]] std::expected<std::vector<std::int64_t>, DbError> index_control(Connection& connection, bool pause);

} // namespace tessalytack::db
