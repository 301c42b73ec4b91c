// The named savepoint every writing step of the sync store runs in: on failure "ROLLBACK TO" and
// "RELEASE", and the first error is the one answered. Used by the thread that holds the
// connection.
#pragma once

#include "db/connection.hpp"
#include "sync/store_error.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tessalytack::sync {

enum class FailedUndo {
  // The body's error is answered whatever the undo did.
  Ignored,
  // An undo that fails answers its own error in place of the body's.
  Answered,
};

// Runs `body` (→ expected<T, StoreError>) inside "SAVEPOINT <name>". A failure of the savepoint
// itself is answered before the body runs; a failing RELEASE after a good body is answered.
template <typename Body> auto in_savepoint(db::Connection& connection, std::string_view name, FailedUndo failed_undo,
                                           Body&& body) -> decltype(body()) {
  if (auto opened = connection.execute_batch("SAVEPOINT " + std::string(name)); !opened)
    return std::unexpected(StoreError{std::move(opened).error()});
  auto result = body();
  if (!result) {
    auto undone = connection.execute_batch("ROLLBACK TO " + std::string(name) + "; RELEASE " + std::string(name));
    if (!undone && failed_undo == FailedUndo::Answered)
      return std::unexpected(StoreError{std::move(undone).error()});
    return result;
  }
  if (auto released = connection.execute_batch("RELEASE " + std::string(name)); !released)
    return std::unexpected(StoreError{std::move(released).error()});
  return result;
}

} // namespace tessalytack::sync
